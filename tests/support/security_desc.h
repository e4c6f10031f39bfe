// Self-relative security descriptors made byte by byte for the tests of the
// drive-security checks.
#pragma once

#include <cstdint>
#include <vector>

namespace sd {

using Bytes = std::vector<uint8_t>;

// Builds a binary SID: revision 1, the count of sub-authorities, a six-byte big-endian authority
// with only its last byte set, then each sub-authority in little-endian order. Sid(5, {32, 544})
// takes 8 + 2 * 4 = 16 bytes, the last four being 0x20, 2, 0, 0.
inline Bytes Sid(uint8_t authority, std::vector<uint32_t> subs) {
    Bytes sid = {1, static_cast<uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
    for (uint32_t sub : subs)
        for (int i = 0; i < 4; ++i)
            sid.push_back(static_cast<uint8_t>(sub >> (8 * i)));
    return sid;
}

inline Bytes Everyone() { return Sid(1, {0}); }
inline Bytes Anonymous() { return Sid(5, {7}); }
inline Bytes Guests() { return Sid(5, {32, 546}); }
inline Bytes Administrators() { return Sid(5, {32, 544}); }
inline Bytes System() { return Sid(5, {18}); }

struct Ace {
    uint8_t type;    // 0 allowed, 1 denied
    uint8_t flags;
    uint32_t mask;
    Bytes sid;
};

constexpr uint32_t kGenericAll = 0x10000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericExecute = 0x20000000;
constexpr uint32_t kFileWriteData = 0x2;
constexpr uint32_t kReadControl = 0x20000;

// Overwrites bytes that must already exist; the vector is not grown.
inline void Put16(Bytes& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Owner and group Administrators; the access list when `dacl` (an empty list
// of ACEs is a list that grants nothing), or a null one when `nullDacl`.
inline Bytes Descriptor(bool dacl, const std::vector<Ace>& aces, bool nullDacl = false) {
    Bytes b(20, 0);
    b[0] = 1;
    // 0x8000 marks the descriptor self-relative, 0x0004 says an access list is present. With
    // `nullDacl` the bit is set while the offset at 16 stays 0, which makes the list null; it wins
    // over `dacl`.
    Put16(b, 2, 0x8000 | (dacl || nullDacl ? 0x0004 : 0));
    const Bytes owner = Administrators();
    // Each offset is the size just before its part is appended: owner at 20, group at 36, access
    // list at 52.
    Put32(b, 4, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), owner.begin(), owner.end());
    Put32(b, 8, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), owner.begin(), owner.end());
    if (dacl && !nullDacl) {
        const size_t at = b.size();
        Put32(b, 16, static_cast<uint32_t>(at));
        Bytes acl(8, 0);
        acl[0] = 2;
        for (const Ace& ace : aces) {
            Bytes entry(8, 0);
            entry[0] = ace.type;
            entry[1] = ace.flags;
            entry.insert(entry.end(), ace.sid.begin(), ace.sid.end());
            // The size field covers header and SID, so it is set only once the SID is in: 8 + 16 =
            // 24 for Administrators.
            Put16(entry, 2, static_cast<uint32_t>(entry.size()));
            Put32(entry, 4, ace.mask);
            acl.insert(acl.end(), entry.begin(), entry.end());
        }
        // The list's size includes its own 8-byte header, so an empty list has size 8 and count 0.
        Put16(acl, 2, static_cast<uint32_t>(acl.size()));
        Put16(acl, 4, static_cast<uint32_t>(aces.size()));
        b.insert(b.end(), acl.begin(), acl.end());
    }
    return b;
}

// Administrators and the system have everything, everyone may read.
inline Bytes Restrictive() {
    // The entries take 24, 20 and 20 bytes, so the list has 72 and the descriptor 124.
    return Descriptor(true, {{0, 0, kGenericAll, Administrators()},
                             {0, 0, kGenericAll, System()},
                             {0, 0, kGenericRead | kGenericExecute | kReadControl, Everyone()}});
}

}  // namespace sd
