// The volume descriptors of an ISO 9660 volume: each a zone data object that
// places itself from sector 16 on and writes its 2048 bytes (with the
// subheader of a 2336-byte sector): the set terminator, and the Primary or
// (Joliet) Supplementary Volume Descriptor of a file set with its identifier
// fields in their on-disc form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"
#include "engine/zone.h"
#include "qnapi32.h"

class IsoVolume;
class IsoFileSet;

class IsoVolDescriptor : public FsVolumeZoneData {
public:
    IsoVolDescriptor(IsoVolume* owner, uint32_t copies) : FsVolumeZoneData(false), owner_(owner), copies_(copies) {}

    [[nodiscard]] ResultCode Command(void* ctx, uint32_t op) override;
    // Writes the 2048-byte descriptor.
    virtual void Fill(uint8_t* descriptor) = 0;

    IsoVolume* Owner() const { return owner_; }

protected:
    uint32_t Unit() const;

    IsoVolume* owner_;
    uint32_t copies_;
};

class IsoVolDescTerminator : public IsoVolDescriptor {
public:
    explicit IsoVolDescTerminator(IsoVolume* owner) : IsoVolDescriptor(owner, 1) {}
    void Fill(uint8_t* descriptor) override;
};

// The Primary Volume Descriptor of an ISO 9660 file set, or the Supplementary
// Volume Descriptor of a Joliet file set, with its identifier fields in their
// on-disc form.
class IsoPrimVolDescriptor : public IsoVolDescriptor {
public:
    explicit IsoPrimVolDescriptor(IsoFileSet* fileSet);

    void Fill(uint8_t* descriptor) override;

    // 32 bytes of a-characters.
    [[nodiscard]] ResultCode SetSystemId(const char16_t* name);
    // 32 bytes of d-characters.
    [[nodiscard]] ResultCode SetVolumeId(const char16_t* name);
    // All fields change or none (588 bytes: system, publisher and application only).
    [[nodiscard]] ResultCode SetIdentifiers(const mxIso9660OptW* options);
    // The field decoded without trailing blanks, cut to `characters` with its terminator.
    void GetVolumeId(char16_t* buffer, size_t characters) const;
    void GetVolumeSetId(char16_t* buffer, size_t characters) const;
    void BlankIdentifiers();

    // The fields in their on-disc form.
    uint8_t systemId[32];
    uint8_t volumeId[32];
    uint8_t volumeSetId[128];
    uint8_t publisher[128];
    uint8_t preparer[128];
    uint8_t application[128];
    uint8_t copyrightFile[37];
    uint8_t abstractFile[37];
    uint8_t bibliographicFile[37];
    uint16_t volumeSetSize = 1;
    uint16_t volumeSequence = 1;

private:
    friend class IsoFileSet;
    [[nodiscard]] ResultCode StoreIdentifier(uint8_t* field, uint32_t size, const char16_t* name, bool dChars);
    void Blank(uint8_t* field, uint32_t size) const;
    void Decode(const uint8_t* field, uint32_t size, char16_t* buffer, size_t characters) const;

    IsoFileSet* fileSet_;
};
