// The image device exports: names, options, the image recorder's descriptor,
// and the drive exports on an image handle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/dev_handle.h"
#include "api/image_exports.h"
#include "base/api_names.h"
#include "base/report.h"
#include "device/virt_dev.h"
#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"

namespace {

// The last two fields are all ones, which creation accepts for the media used below, whereas a
// Capacity of 0xFFFFFFFE is refused as too large.
mxImageOptions Options(uint32_t medium, uint32_t kind = 0) {
    return {sizeof(mxImageOptions), kind, medium, 0xFFFFFFFFu, 0xFFFFFFFFu};
}

// Widens byte by byte, so it is right for ASCII paths only.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The result points into text and lasts no longer than it does. A temporary is fine within a
// single call, as it lives until the full expression ends. MXWCHAR must be a 16-bit unit for the
// cast to hold.
const MXWCHAR* W(const std::u16string& text) {
    return reinterpret_cast<const MXWCHAR*>(text.c_str());
}

}  // namespace

TEST(ImageExports, TheImageRecordersDescriptor) {
    DriveDescriptor entry;
    FillImageRecorderEntry(&entry);
    // 255 in all three address fields marks no real drive address; MxDevGetDevInfo reports the
    // same three values for an image handle.
    EXPECT_EQ(entry.hostAdapter, 255);
    EXPECT_EQ(entry.target, 255);
    EXPECT_EQ(entry.lun, 255);
    EXPECT_EQ(entry.reserved3, 0);
    EXPECT_STREQ(entry.deviceName, "ImageFile");
    EXPECT_STREQ(entry.vendor, "Tarvo");
    EXPECT_STREQ(entry.product, "Image Recorder");
    EXPECT_STREQ(entry.revision, "2.00");
    // Every medium an image can be made of: 1, 2, 11 to 15, 17, 18, 20, 21, 41 to 43
    // (the packed record's words are copied out before they are compared).
    const uint32_t readMask = entry.readMask;
    const uint32_t writeMask = entry.writeMask;
    const uint32_t driveClass = entry.driveClass;
    // Fourteen bits for the fourteen medium types listed above, one each. The order of the bits
    // does not follow the order of the type numbers.
    EXPECT_EQ(readMask, 0x2u | 0x4u | 0x20u | 0x40u | 0x400u | 0x200u | 0x80u | 0x20000u | 0x4000u | 0x1000u | 0x2000u |
                            0x20000000u | 0x40000000u | 0x80000000u);
    // One bit is missing from the write mask: that medium can be read from an image but not
    // recorded.
    EXPECT_EQ(writeMask, readMask & ~0x40000000u);
    EXPECT_EQ(driveClass, 200u);
}

TEST(ImageExports, CreateOpenAndClose) {
    ScratchDir dir;
    const std::string path = dir.File("a.img");
    // Later counts are compared with this one, so handles that are already open do not disturb the
    // test.
    const uint32_t handlesBefore = OpenHandleCount();
    uint32_t status = 99;
    mxImageOptions options = Options(5);   // DVD-R
    MXDEVHANDLE dev = MxDevCreateImage(nullptr, &status, path.c_str(), &options);
    ASSERT_NE(dev, nullptr) << status;
    EXPECT_EQ(status, kSuccess);
    EXPECT_EQ(OpenHandleCount(), handlesBefore + 1);
    // The public handle is the address of an MxDevHandle, which lets the test look inside. Only
    // the first ten characters, the fixed prefix, are compared.
    EXPECT_EQ(std::string(reinterpret_cast<MxDevHandle*>(dev)->header.mutex.name).compare(0, 10, "QNAPI.IMG."), 0);
    mxDevInfo info;
    // The record length is set before the call, as the exports with a StructLength check it.
    info.StructLength = sizeof info;
    ASSERT_TRUE(MxDevGetDevInfo(nullptr, &status, dev, &info)) << status;
    EXPECT_EQ(info.HostAdapter, 255);
    EXPECT_EQ(info.Target, 255);
    EXPECT_EQ(info.Lun, 255);
    EXPECT_STREQ(info.Vendor, "Tarvo");
    EXPECT_STREQ(info.Product, "Image Recorder");
    EXPECT_STREQ(info.Revision, "2.00");
    ASSERT_TRUE(MxDevClose(nullptr, &status, dev));
    EXPECT_EQ(OpenHandleCount(), handlesBefore);

    // The image exists now: creating it again is refused, opening it works.
    EXPECT_EQ(MxDevCreateImage(nullptr, &status, path.c_str(), &options), nullptr);
    EXPECT_EQ(status, kImageNotMade);
    EXPECT_EQ(OpenHandleCount(), handlesBefore);
    dev = MxDevOpenImage(nullptr, &status, path.c_str());
    ASSERT_NE(dev, nullptr) << status;
    DevBase* device = reinterpret_cast<MxDevHandle*>(dev)->device();
    EXPECT_EQ(device->deviceKind, DEV_KIND_IMAGE);
    // Options and devices number the media differently: medium 5 in the options is type 11 on the
    // device, and 3 is type 2 further down.
    EXPECT_EQ(device->MediumType(), 11);
    ASSERT_TRUE(MxDevClose(nullptr, &status, dev));

    // The same round trip through the wide exports, with a file of its own because creation
    // refuses an existing one.
    const std::u16string wide = Wide(dir.File("w.img"));
    options = Options(3);   // CD-RW
    dev = MxDevCreateImageW(nullptr, &status, W(wide), &options);
    ASSERT_NE(dev, nullptr) << status;
    ASSERT_TRUE(MxDevClose(nullptr, &status, dev));
    dev = MxDevOpenImageW(nullptr, &status, W(wide));
    ASSERT_NE(dev, nullptr) << status;
    EXPECT_EQ(reinterpret_cast<MxDevHandle*>(dev)->device()->MediumType(), 2);
    ASSERT_TRUE(MxDevClose(nullptr, &status, dev));

    // An image that is not there.
    EXPECT_EQ(MxDevOpenImage(nullptr, &status, dir.File("none.img").c_str()), nullptr);
    EXPECT_EQ(status, kImageNotFound);
    // Neither the refused creation nor the failed open may leave a handle counted.
    EXPECT_EQ(OpenHandleCount(), handlesBefore);
}

TEST(ImageExports, NamesAndOptionsAreChecked) {
    ScratchDir dir;
    uint32_t status = 0;
    mxImageOptions options = Options(5);
    EXPECT_EQ(MxDevCreateImage(nullptr, &status, dir.File("a*.img").c_str(), &options), nullptr);
    EXPECT_EQ(status, kImageBadName);
    EXPECT_EQ(MxDevOpenImage(nullptr, &status, dir.File("a?.img").c_str()), nullptr);
    EXPECT_EQ(status, kImageBadName);
    EXPECT_EQ(MxDevCreateImageW(nullptr, &status, W(Wide("\\\\?\\" + dir.File("b*.img"))), &options), nullptr);
    EXPECT_EQ(status, kImageBadName);
    EXPECT_EQ(MxDevOpenImage(nullptr, &status, nullptr), nullptr);
    EXPECT_EQ(status, kBadPointer);
    // 1,100 bytes are over the limit of the narrow form, which answers as for a null name. The
    // 1,024 bytes tried at the end of this test still pass that check.
    EXPECT_EQ(MxDevOpenImage(nullptr, &status, std::string(1100, 'a').c_str()), nullptr);
    EXPECT_EQ(status, kBadPointer);
    // 700 characters of three UTF-8 bytes each do not fit 1,024 bytes.
    EXPECT_EQ(MxDevCreateImageW(nullptr, &status, W(std::u16string(700, u'\u20AC')), &options), nullptr);
    // The limit counts converted bytes, here 700 times 3, or 2,100. A wide name that is too long
    // is answered as a bad name, unlike a narrow one.
    EXPECT_EQ(status, kImageBadName);

    const std::string path = dir.File("a.img");
    MessageCapture capture;
    // Creating needs the options, so null is refused, and the message names the missing type.
    EXPECT_EQ(MxDevCreateImage(nullptr, &status, path.c_str(), nullptr), nullptr);
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "mxImageOptions *"));
    options = Options(0);
    EXPECT_EQ(MxDevCreateImage(nullptr, &status, path.c_str(), &options), nullptr);
    EXPECT_EQ(status, kWrongMedium);
    // The medium is valid here, so the refusal comes from kind 2 alone. The options are rebuilt
    // before each case for that reason: one wrong field at a time.
    options = Options(5, 2);
    EXPECT_EQ(MxDevCreateImage(nullptr, &status, path.c_str(), &options), nullptr);
    EXPECT_EQ(status, kNotAllowed);
    options = Options(5);
    options.StructLength = 24;
    EXPECT_EQ(MxDevCreateImage(nullptr, &status, path.c_str(), &options), nullptr);
    EXPECT_EQ(status, kBadParameter);
    EXPECT_TRUE(capture.Contains(1025, "mxImageOptions::StructLength"));
    // A capacity beyond the largest medium of the type.
    options = Options(5);
    // Both lie at edges: the largest signed value, and one below the all-ones value that is
    // accepted. A signed comparison would take 0xFFFFFFFE for -2 and let it through.
    for (uint32_t capacity : {0x7FFFFFFFu, 0xFFFFFFFEu}) {
        options.Capacity = capacity;
        EXPECT_EQ(MxDevCreateImage(nullptr, &status, path.c_str(), &options), nullptr);
        EXPECT_EQ(status, MXRC_BAD_VALUE);
        // The message gives the device's type number, 11, not the 5 that was passed in the
        // options.
        EXPECT_TRUE(capture.Contains(1025, "too large for an image of medium type 11"));
    }
    // A medium the image recorder cannot make.
    options = Options(1);   // CD-ROM
    EXPECT_EQ(MxDevCreateImage(nullptr, &status, path.c_str(), &options), nullptr);
    EXPECT_EQ(status, kBadParameter);
    // None of the refused creations above may leave a file at this path.
    EXPECT_FALSE(PathExists(path));

    // Opening refuses options without touching the file.
    options = Options(5);
    char name[kImageNameSize];
    ASSERT_EQ(CheckImageNameA(path.c_str(), name), kSuccess);
    // MxDevOpenImage has no parameter for options, so the function beneath it is called directly,
    // under that export's name. It takes the name from the buffer that CheckImageNameA filled.
    EXPECT_EQ(OpenImageDevice(nullptr, &status, GetApiName(API_MxDevOpenImage), 0, name, &options, false), nullptr);
    EXPECT_EQ(status, kBadParameter);
    EXPECT_FALSE(PathExists(path));
    // A name of 1,024 bytes fits the checks but no device: 6.
    EXPECT_EQ(MxDevOpenImage(nullptr, &status, std::string(1024, 'a').c_str()), nullptr);
    EXPECT_EQ(status, kOutOfMemory);
}

// Takes an image handle through exports made for drives. A rewritable CD lets most of them
// succeed; a write-once DVD then shows the refusal to erase.
TEST(ImageExports, DriveExportsOnAnImage) {
    ScratchDir dir;
    uint32_t status = 0;
    mxImageOptions options = Options(3);   // CD-RW
    MXDEVHANDLE dev = MxDevCreateImage(nullptr, &status, dir.File("rw.img").c_str(), &options);
    ASSERT_NE(dev, nullptr) << status;
    mxSpeeds speeds;
    speeds.StructLength = sizeof speeds;
    ASSERT_TRUE(MxDevGetSpeeds(nullptr, &status, dev, &speeds)) << status;
    // The image offers a single speed, so only the first entry of Speeds is looked at.
    EXPECT_EQ(speeds.Count, 1u);
    EXPECT_EQ(speeds.Speeds[0].Speed, 9172u);
    mxDefectsInfo defects;
    defects.StructLength = sizeof defects;
    EXPECT_FALSE(MxDevGetDefectsInfo(nullptr, &status, dev, &defects));
    EXPECT_EQ(status, kBadParameter);   // 3862: not on a CD
    // Quick erasing works on the rewritable medium even though nothing was recorded, and leaves it
    // empty for the finalise call that follows.
    ASSERT_TRUE(MxDevErase(nullptr, &status, dev, MXERASE_QUICK)) << status;
    ASSERT_TRUE(MxDevFinalise(nullptr, &status, dev, 1)) << status;   // nothing recorded: nothing to close
    // The first field is the record's length, the second the kind of data to check against the
    // medium.
    mxCheckData check = {sizeof check, MXCHECK_DATA};
    EXPECT_TRUE(MxDevCheckCompatibility(nullptr, &status, dev, &check)) << status;
    ASSERT_TRUE(MxDevClose(nullptr, &status, dev));

    // A write-once DVD is not erasable.
    options = Options(5);
    // Needs another file name, since rw.img exists by now and creating it again would be refused.
    dev = MxDevCreateImage(nullptr, &status, dir.File("r.img").c_str(), &options);
    ASSERT_NE(dev, nullptr);
    EXPECT_FALSE(MxDevErase(nullptr, &status, dev, MXERASE_COMPLETE));
    EXPECT_EQ(status, kMediumProtected);
    // The refused erase leaves the handle usable, and it must still close normally.
    ASSERT_TRUE(MxDevClose(nullptr, &status, dev));
}
