// The checks of the security descriptors applications hand to the drives.
#include <gtest/gtest.h>

#include "device/dev_security.h"
#include "support/security_desc.h"

namespace {

using sd::Ace;
using sd::Bytes;

// Malformed descriptors are expected to be invalid and permissive at once: what cannot be read
// counts as open, so a caller who asks just the second question still gets the cautious answer.
TEST(DevSecurity, WhichDescriptorsAreWellFormedAndWhichOpenTheDevices) {
    const Bytes restrictive = sd::Restrictive();
    Bytes badRevision = restrictive;
    badRevision[0] = 2;
    Bytes notSelfRelative = restrictive;
    // Byte 3 is the high half of the control word and carries the self-relative flag, 0x8000.
    // Without it the fields would be pointers, not offsets.
    notSelfRelative[3] = 0;
    Bytes ownerOutside = restrictive;
    // The owner's offset still lies inside the buffer, but only four bytes follow it and an
    // identifier needs at least eight, so checking the start alone would not be enough.
    sd::Put32(ownerOutside, 4, static_cast<uint32_t>(restrictive.size() - 4));
    Bytes aclTooLong = restrictive;
    const uint32_t dacl = restrictive[16] | (restrictive[17] << 8);
    // The list's size field, two bytes into its header, now puts its end four bytes past the
    // buffer.
    sd::Put16(aclTooLong, dacl + 2, static_cast<uint32_t>(restrictive.size() - dacl + 4));
    Bytes aceTooLong = restrictive;
    sd::Put16(aceTooLong, dacl + 8 + 2, 0x400);
    Bytes tooManyAces = restrictive;
    sd::Put16(tooManyAces, dacl + 4, 9);
    Bytes subAuthorities = restrictive;
    // Eight bytes of list header, eight of entry header and mask, then the identifier's second
    // byte. Forty sub-authorities would take 8 + 40 * 4 = 168 bytes.
    subAuthorities[dacl + 8 + 8 + 1] = 40;   // the first identifier claims 40 sub-authorities

    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t cut;   // bytes left off the end
        bool valid;
        // A missing or null list grants everything, an empty one nothing. Entries that deny, or
        // that are marked inherit-only (0x08), grant nothing on the device itself.
        bool permissive;
    } cases[] = {
        {"restrictive", restrictive, 0, true, false},
        {"cut short", restrictive, 4, false, true},
        {"header only", Bytes(restrictive.begin(), restrictive.begin() + 20), 0, false, true},
        {"revision 2", badRevision, 0, false, true},
        {"absolute form", notSelfRelative, 0, false, true},
        {"owner past the end", ownerOutside, 0, false, true},
        {"access list past the end", aclTooLong, 0, false, true},
        {"entry past the list", aceTooLong, 0, false, true},
        {"more entries than the list holds", tooManyAces, 0, false, true},
        {"identifier longer than its entry", subAuthorities, 0, false, true},
        {"no access list", sd::Descriptor(false, {}), 0, true, true},
        {"null access list", sd::Descriptor(true, {}, true), 0, true, true},
        {"empty access list", sd::Descriptor(true, {}), 0, true, false},
        {"everyone full", sd::Descriptor(true, {{0, 0, sd::kGenericAll, sd::Everyone()}}), 0, true, true},
        {"everyone write", sd::Descriptor(true, {{0, 0, sd::kGenericWrite, sd::Everyone()}}), 0, true, true},
        {"everyone write data", sd::Descriptor(true, {{0, 0, sd::kFileWriteData, sd::Everyone()}}), 0, true, true},
        {"anonymous write", sd::Descriptor(true, {{0, 0, sd::kGenericWrite, sd::Anonymous()}}), 0, true, true},
        {"guests full", sd::Descriptor(true, {{0, 0, sd::kGenericAll, sd::Guests()}}), 0, true, true},
        {"guests read", sd::Descriptor(true, {{0, 0, sd::kGenericRead, sd::Guests()}}), 0, true, false},
        {"everyone denied write", sd::Descriptor(true, {{1, 0, sd::kGenericWrite, sd::Everyone()}}), 0, true, false},
        {"everyone write, inherited only", sd::Descriptor(true, {{0, 0x08, sd::kGenericWrite, sd::Everyone()}}), 0,
         true, false},
        {"administrators full", sd::Descriptor(true, {{0, 0, sd::kGenericAll, sd::Administrators()}}), 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t size = static_cast<uint32_t>(c.bytes.size() - c.cut);
        EXPECT_EQ(IsValidSecurityDescriptor(c.bytes.data(), size), c.valid);
        EXPECT_EQ(IsPermissiveSecurityDescriptor(c.bytes.data(), size), c.permissive);
    }
    EXPECT_FALSE(IsValidSecurityDescriptor(nullptr, 64));
}

}  // namespace
