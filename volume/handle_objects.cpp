/*
 * Registers a handle object last and unregisters it first, so a registered one still carries its
 * tag.
 */
#include "volume/handle_objects.h"

#include <cstring>

#include "volume/mx_volume.h"

MxHandleObject::MxHandleObject(MxVolume* owner, HandleKind kind) : owner(owner), link(this) {
    WriteHandleTag(tag, kind);
    if (owner != nullptr)
        owner->handleObjects.PushFront(&link);
    // The size is this base class's, even when a derived object is being built.
    RegisterLiveHandle(this, kind, sizeof *this);
}

MxHandleObject::~MxHandleObject() {
    UnregisterLiveHandle(this);
    memset(tag, 0, sizeof tag);
    owner = nullptr;
    link.node.Unlink();
}
