// The checks of a self-relative security descriptor, read byte by byte so that
// they work alike on every target.
#include "device/dev_security.h"

#include <cstring>

namespace {

constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint16_t kSaclPresent = 0x0010;
constexpr uint16_t kSelfRelative = 0x8000;
constexpr uint8_t kAccessAllowed = 0;
constexpr uint8_t kInheritOnly = 0x08;

// Write and full access in all their forms: the generic rights, the maximum
// allowed, delete and the rights over the descriptor itself, and the file and
// device rights to write data, append, and change attributes.
constexpr uint32_t kWriteRights = 0x10000000u | 0x40000000u | 0x02000000u | 0x000D0000u | 0x00000116u;

uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The size of a well-formed identifier at `offset` within `limit`, 0 when it is not one.
uint32_t SidSize(const uint8_t* bytes, uint32_t offset, uint32_t limit) {
    if (offset > limit || limit - offset < 8)
        return 0;
    const uint8_t* sid = bytes + offset;
    if (sid[0] != 1 || sid[1] > 15)
        return 0;
    const uint32_t size = 8 + 4 * uint32_t{sid[1]};
    return limit - offset >= size ? size : 0;
}

bool AclValid(const uint8_t* bytes, uint32_t offset, uint32_t size) {
    if (offset > size || size - offset < 8)
        return false;
    const uint8_t* acl = bytes + offset;
    const uint32_t aclSize = Get16(acl + 2);
    if ((acl[0] != 2 && acl[0] != 4) || aclSize < 8 || aclSize > size - offset)
        return false;
    uint32_t at = 8;
    for (uint32_t i = 0, count = Get16(acl + 4); i < count; ++i) {
        if (aclSize - at < 4)
            return false;
        const uint32_t aceSize = Get16(acl + at + 2);
        if (aceSize < 4 || aceSize > aclSize - at)
            return false;
        // The common forms carry a mask and an identifier that fills the rest.
        if (acl[at] <= 3) {
            if (aceSize < 8 || SidSize(acl, at + 8, at + aceSize) == 0)
                return false;
        }
        at += aceSize;
    }
    return true;
}

bool IsOpenIdentity(const uint8_t* sid) {
    static const uint8_t kEveryone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    static const uint8_t kAnonymous[] = {1, 1, 0, 0, 0, 0, 0, 5, 7, 0, 0, 0};
    static const uint8_t kGuests[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x22, 2, 0, 0};
    // The identifier was checked: it holds its sub-authorities in full.
    if (sid[1] == 1)
        return memcmp(sid, kEveryone, sizeof kEveryone) == 0 || memcmp(sid, kAnonymous, sizeof kAnonymous) == 0;
    return sid[1] == 2 && memcmp(sid, kGuests, sizeof kGuests) == 0;
}

}  // namespace

bool IsValidSecurityDescriptor(const void* descriptor, uint32_t size) {
    const auto* bytes = static_cast<const uint8_t*>(descriptor);
    if (bytes == nullptr || size < 20 || bytes[0] != 1)
        return false;
    const uint16_t control = Get16(bytes + 2);
    if ((control & kSelfRelative) == 0)
        return false;
    const uint32_t owner = Get32(bytes + 4);
    const uint32_t group = Get32(bytes + 8);
    const uint32_t sacl = Get32(bytes + 12);
    const uint32_t dacl = Get32(bytes + 16);
    if (owner != 0 && SidSize(bytes, owner, size) == 0)
        return false;
    if (group != 0 && SidSize(bytes, group, size) == 0)
        return false;
    if ((control & kSaclPresent) != 0 && sacl != 0 && !AclValid(bytes, sacl, size))
        return false;
    if ((control & kDaclPresent) != 0 && dacl != 0 && !AclValid(bytes, dacl, size))
        return false;
    return true;
}

bool IsPermissiveSecurityDescriptor(const void* descriptor, uint32_t size) {
    if (!IsValidSecurityDescriptor(descriptor, size))
        return true;
    const auto* bytes = static_cast<const uint8_t*>(descriptor);
    const uint32_t dacl = Get32(bytes + 16);
    // Without an access list, or with a null one, everyone has full access.
    if ((Get16(bytes + 2) & kDaclPresent) == 0 || dacl == 0)
        return true;
    const uint8_t* acl = bytes + dacl;
    uint32_t at = 8;
    for (uint32_t i = 0, count = Get16(acl + 4); i < count; ++i) {
        const uint8_t* ace = acl + at;
        if (ace[0] == kAccessAllowed && (ace[1] & kInheritOnly) == 0 && (Get32(ace + 4) & kWriteRights) != 0 &&
            IsOpenIdentity(ace + 8))
            return true;
        at += Get16(ace + 2);
    }
    return false;
}
