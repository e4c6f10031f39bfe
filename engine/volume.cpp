// The engine volume's zone list, its medium alignment and the layer boundary.
#include "base/report.h"
#include "engine/media.h"
#include "engine/volume.h"
#include "engine/zone.h"

FsVolume::FsVolume() {
    recOptions = {};
    recOptions.length = sizeof recOptions;
    recOptions.words[0] = recOptions.words[1] = recOptions.words[2] = 1;
}

FsVolume::~FsVolume() {
    while (FsVolumeZone* zone = GetLastZone()) {
        if ((zone->Flags() & ZONE_OWNED) != 0)
            delete zone;
        else
            DetachZone(zone);
    }
}

FsVolumeZone* FsVolume::GetFirstZone() const {
    return ListFirst<FsVolumeZone>(zones);
}

FsVolumeZone* FsVolume::GetLastZone() const {
    return ListLast<FsVolumeZone>(zones);
}

FsVolumeZone* FsVolume::NextZone(const FsVolumeZone* zone) const {
    return ListNext(zones, zone);
}

ResultCode FsVolume::AttachZone(FsVolumeZone* zone, FsVolumeZone* after) {
    if (zone == nullptr || zone == after)
        return 8;
    if (zone->Volume() != nullptr)
        zone->Volume()->DetachZone(zone);
    FsVolumeZone* last = GetLastZone();
    ListNode* target = after != nullptr && after->Volume() == this ? &after->node
                       : last != nullptr                             ? &last->node
                                                                     : &zones.node;
    ListNode::MoveAfter(&zone->node, target);
    zone->SetVolume(this);
    return 0;
}

void FsVolume::DetachZone(FsVolumeZone* zone) {
    if (zone == nullptr)
        return;
    zone->SetVolume(nullptr);
    zone->node.Unlink();
}

uint32_t FsVolume::GetMediaAlignment() const {
    return medium != nullptr && medium->Alignment() > 0 ? medium->Alignment() : 1;
}

ResultCode FsVolume::SetLayerEndAddress(void* ctx, uint32_t address) {
    if (medium == nullptr || !medium->IsMounted() || medium->IsLockedForRecording() == 0)
        return 5;
    // All ones asks for no boundary; rounding it first would wrap to a small address.
    if (address == 0xFFFFFFFFu) {
        layer[LAYER_REQUESTED_END] = address;
        return 0;
    }
    const uint64_t unit = GetMediaAlignment();
    uint64_t end = (uint64_t{address} + unit - 1) / unit * unit;
    if (end < layer[LAYER_COMPUTED_END])
        end = layer[LAYER_COMPUTED_END];
    if (end > layer[LAYER_HIGHEST_END]) {
        ReportInternalError("Illegal address in FsVolume::SetLayerEndAddress()");
        return 5;
    }
    layer[LAYER_REQUESTED_END] = static_cast<uint32_t>(end);
    return 0;
}
