// The requests of Video CD volumes through the public interface, on small
// streams written by the tests: what each variant refuses, with its message,
// and that a refused request leaves the volume as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qnapi32.h"
#include "support/message_capture.h"
#include "support/scratch.h"
#include "vcd/mpeg_builder.h"

namespace {

// Drives the public volume calls with small generated streams and checks the status they return
// and, where a text is expected, the message captured under 1025. The helpers hide the option and
// file records: a test writes its streams into the scratch directory, creates a volume of one
// variant, adds titles or menus by path and gets the plain status back. State builds up in the
// volume from call to call, so the order of requests within a test matters. The fixture does not
// release volumes; each test calls Destroy() on what it created.
class VideoCdRequests : public testing::Test {
protected:
    // The options are zeroed first, so every field not set here is 0, and the volume is described
    // as disc 1 of a set of 1. A failure is only recorded by EXPECT and the handle is returned
    // regardless, so callers that depend on it check it for null.
    MXVOLHANDLE Create(uint32_t format) {
        mxVolOptions options;
        memset(&options, 0, sizeof options);
        options.StructLength = MXVOLOPTIONS_SIZE;
        options.Format = format;
        options.Group.Vcd.VolumeSetSize = 1;
        options.Group.Vcd.VolumeSetSequence = 1;
        strcpy(options.Group.Vcd.VolumeId, "REQUESTS");
        uint32_t status = 99;
        MXVOLHANDLE volume = MxVolCreate(nullptr, &status, &options);
        EXPECT_EQ(status, MXRC_SUCCESS);
        return volume;
    }
    // The string is built from the iterator range, not from a C string, so zero bytes inside the
    // stream are kept. The path is returned even if writing failed; that failure is recorded on
    // its own.
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = dir_.File(name);
        EXPECT_TRUE(WriteWholeFile(path, std::string(bytes.begin(), bytes.end())));
        return path;
    }
    static mxFile Record(const std::string& path, uint32_t type = 0) {
        mxFile file;
        memset(&file, 0, sizeof file);
        file.StructLength = MXFILE_SIZE;
        file.FileType = type;
        // At most one byte less than the field is copied, and the memset above has already put a
        // NUL in the last one. A longer path would be cut short without an error.
        strncpy(file.Name, path.c_str(), sizeof file.Name - 1);
        return file;
    }
    // The result of the request is taken from the status alone, not from the return value of the
    // call. Status starts at 99, so a call that leaves it unwritten hands 99 to the comparison in
    // the test.
    uint32_t AddTitle(MXVOLHANDLE volume, uint32_t title, const std::string& path, uint32_t type = 0) {
        const mxFile file = Record(path, type);
        uint32_t status = 99;
        MxVolTitleAddFile(nullptr, &status, volume, title, &file);
        return status;
    }
    uint32_t AddMenu(MXVOLHANDLE volume, uint32_t menu, const std::string& path) {
        const mxFile file = Record(path);
        uint32_t status = 99;
        MxVolMenuAddFile(nullptr, &status, volume, menu, &file);
        return status;
    }
    void Destroy(MXVOLHANDLE volume) {
        uint32_t status = 99;
        MxVolDestroy(nullptr, &status, volume);
    }
    ScratchDir dir_;
};

TEST_F(VideoCdRequests, TitlesComeInOrderUpTo98) {
    const std::string title = Write("title.mpg", ProgramStream(StreamSpec{}));
    MXVOLHANDLE volume = Create(MXVOL_VCD20);
    ASSERT_NE(volume, nullptr);
    {
        MessageCapture capture;
        // On an empty volume the next title is 1, so 2 would leave a gap. The request after it
        // uses the right number with file type 1, so there only the type can be the reason.
        // Neither refusal uses up a number: the loop below still starts at 1.
        EXPECT_EQ(AddTitle(volume, 2, title), MXRC_NOT_ALLOWED);
        EXPECT_TRUE(capture.Contains(1025, "Titles must be added in ascending order"));
        EXPECT_EQ(AddTitle(volume, 1, title, 1), MXRC_NOT_ALLOWED);
        EXPECT_TRUE(capture.Contains(1025, "Files of this type cannot be added to titles"));
    }
    for (uint32_t t = 1; t <= 98; ++t)
        ASSERT_EQ(AddTitle(volume, t, title), MXRC_SUCCESS) << t;
    MessageCapture capture;
    // 99 is the next number in sequence after 98 titles, so the order rule is met and only the
    // limit can refuse it. Title 1 on the same full volume gets the order message instead.
    EXPECT_EQ(AddTitle(volume, 99, title), MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "Too many titles have been added"));
    EXPECT_EQ(AddTitle(volume, 1, title), MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "Titles must be added in ascending order"));
    Destroy(volume);
}

TEST_F(VideoCdRequests, RefusedStreamsLeaveNoTitleBehind) {
    StreamSpec svcd;
    svcd.version = 2;
    svcd.width = 480;
    svcd.height = 576;
    // Copied before the width is changed, so it keeps version 2 and height 576 and differs from
    // the accepted SVCD stream in its width alone.
    StreamSpec wide = svcd;
    wide.width = 720;
    const std::string still = Write("still.m1v", Still(352, 288, 1000));
    // The Write() calls run while the table is built, so the files exist before the loop starts. A
    // null message means that only the status is compared. The same 720x576 picture appears under
    // the strict and the relaxed variant to show that the variant decides.
    const struct {
        const char* name;
        uint32_t format;
        std::string path;
        uint32_t result;
        const char* message;
    } cases[] = {
        {"SVCD stream on VCD", MXVOL_VCD20, Write("svcd.mpg", ProgramStream(svcd)), MXRC_BAD_PROJECT_FILE,
         "MPEG-2 streams are not allowed for Video CD"},
        {"720x576 on SVCD", MXVOL_SVCD, Write("wide.mpg", ProgramStream(wide)), MXRC_BAD_PROJECT_FILE,
         "Picture size is illegal for Super Video CD"},
        {"720x576 relaxed", MXVOL_SVCD_RELAXED, Write("wide2.mpg", ProgramStream(wide)), MXRC_SUCCESS, nullptr},
        {"still as title", MXVOL_VCD20, still, MXRC_BAD_PROJECT_FILE,
         "Video streams for video tracks must be packetised"},
        {"missing file", MXVOL_VCD20, dir_.File("none.mpg"), MXRC_FILE_NOT_FOUND, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own volume, because every one of them adds title 1 and a title left
        // by an earlier case would make that number out of order.
        MXVOLHANDLE volume = Create(c.format);
        ASSERT_NE(volume, nullptr);
        MessageCapture capture;
        EXPECT_EQ(AddTitle(volume, 1, c.path), c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
        // The retry uses number 1 again, which the order rule would refuse if the failed request
        // had left a title. Its stream has to suit the variant: the default one for VCD 2.0, the
        // 480x576 one otherwise.
        if (c.result != MXRC_SUCCESS) {
            // The refused title's number is free again.
            EXPECT_EQ(AddTitle(volume, 1, Write("good.mpg", ProgramStream(c.format == MXVOL_VCD20 ? StreamSpec{} : svcd))),
                      MXRC_SUCCESS);
        }
        Destroy(volume);
    }
}

TEST_F(VideoCdRequests, MenusNeedAVariantWithMenusAndAnExistingTitle) {
    const std::string title = Write("title.mpg", ProgramStream(StreamSpec{}));
    const std::string still = Write("still.m1v", Still(352, 288, 1000));
    MXVOLHANDLE old = Create(MXVOL_VCD11);
    {
        MessageCapture capture;
        // The same still is accepted by the VCD 2.0 volume below, so this refusal comes from the
        // variant and not from the file.
        EXPECT_EQ(AddMenu(old, 0, still), MXRC_NOT_ALLOWED);
        EXPECT_TRUE(capture.Contains(1025, "Menus are not allowed on Video CD 1.x"));
    }
    Destroy(old);
    MXVOLHANDLE volume = Create(MXVOL_VCD20);
    EXPECT_EQ(AddMenu(volume, 0, still), MXRC_SUCCESS) << "a root menu before any title";
    {
        MessageCapture capture;
        // A menu number above 0 addresses the title of that number. The identical request succeeds
        // further down, once title 1 has been added.
        EXPECT_EQ(AddMenu(volume, 1, still), MXRC_NOT_ALLOWED);
        EXPECT_TRUE(capture.Contains(1025, "Addressed title does not exist"));
    }
    ASSERT_EQ(AddTitle(volume, 1, title), MXRC_SUCCESS);
    EXPECT_EQ(AddMenu(volume, 1, still), MXRC_SUCCESS);
    Destroy(volume);
}

TEST_F(VideoCdRequests, EntriesAreLimitedTo500OverTheDisc) {
    StreamSpec spec;
    // One hundred groups of one picture each, matched by the hundred offsets below, which run from
    // 0 to 356400. The array is also just long enough for the largest count passed in this test,
    // 100.
    spec.gops = 100;
    spec.picturesPerGop = 1;
    spec.audio = false;
    const std::string title = Write("title.mpg", ProgramStream(spec));
    MXVOLHANDLE volume = Create(MXVOL_VCD20);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < 100; ++i)
        offsets.push_back(i * 3600);
    uint32_t status = 99;
    for (uint32_t t = 1; t <= 5; ++t) {
        ASSERT_EQ(AddTitle(volume, t, title), MXRC_SUCCESS);
        ASSERT_TRUE(MxVolTitleDefineEntries(nullptr, &status, volume, t, offsets.data(), 99)) << status;
    }
    ASSERT_EQ(AddTitle(volume, 6, title), MXRC_SUCCESS);
    EXPECT_TRUE(MxVolTitleDefineEntries(nullptr, &status, volume, 6, offsets.data(), 4)) << "500 in all";
    MessageCapture capture;
    // The first five titles hold 5 x 99 = 495 entries. Six on title 6 therefore pass 500 whether
    // they replace its four earlier ones (501) or add to them (505).
    EXPECT_FALSE(MxVolTitleDefineEntries(nullptr, &status, volume, 6, offsets.data(), 6));
    EXPECT_EQ(status, MXRC_NOT_ALLOWED);
    EXPECT_TRUE(capture.Contains(1025, "Total no. of entries exceeds 500"));
    EXPECT_FALSE(MxVolTitleDefineEntries(nullptr, &status, volume, 7, offsets.data(), 1));
    EXPECT_TRUE(capture.Contains(1025, "Addressed title does not exist"));
    // One more than a single title may have; the message is the one for the limit per title, not
    // the one for the disc.
    EXPECT_FALSE(MxVolTitleDefineEntries(nullptr, &status, volume, 1, offsets.data(), 100));
    EXPECT_TRUE(capture.Contains(1025, "Number of entries exceeds 99"));
    Destroy(volume);
}

TEST_F(VideoCdRequests, TitleAttributes) {
    const std::string title = Write("title.mpg", ProgramStream(StreamSpec{}));
    MXVOLHANDLE volume = Create(MXVOL_VCD20);
    ASSERT_EQ(AddTitle(volume, 1, title), MXRC_SUCCESS);
    const uint32_t seconds = 70;
    // The rows run in order against one volume that has only title 1. Title 0 is therefore a bad
    // value, while title 2 is a possible number whose title does not exist, and the two give
    // different results. Type 1001 succeeds with and without a value, unlike type 1000.
    const struct {
        uint32_t title;
        uint32_t type;
        const void* data;
        uint32_t result;
        const char* message;
    } cases[] = {
        {1, 1000, &seconds, MXRC_SUCCESS, nullptr},
        // The wait time is read behind the value field: without one it is refused, not read.
        {1, 1000, nullptr, MXRC_BAD_POINTER, nullptr},
        {1, 1001, nullptr, MXRC_SUCCESS, nullptr},
        {1, 1001, &seconds, MXRC_SUCCESS, nullptr},
        {0, 1000, &seconds, MXRC_BAD_VALUE, nullptr},
        {2, 1000, &seconds, MXRC_NOT_ALLOWED, "Addressed title does not exist"},
        {1, 1000001, &seconds, MXRC_SUCCESS, nullptr},
        {1, 1000002, &seconds, MXRC_BAD_VALUE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.title << " " << c.type);
        // The attribute carries only a pointer to the value, so what it points to has to outlive
        // the call.
        mxAttribute attribute = {sizeof attribute, c.type, c.data};
        MessageCapture capture;
        uint32_t status = 99;
        MxVolSetTitleAttribute(nullptr, &status, volume, c.title, &attribute);
        EXPECT_EQ(status, c.result);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.Contains(1025, c.message));
        }
    }
    Destroy(volume);
}

}  // namespace
