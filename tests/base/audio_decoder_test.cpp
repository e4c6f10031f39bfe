/*
 * Checks how the process-wide decoder loader finds, shares and drops its module, using stub
 * modules in place of a real decoder. Each test points the loader at a folder, loads, and then
 * compares the reference count, the running load total and the entry-point getters, which give
 * null while nothing is loaded. Because that state is static and outlives a test, the fixture
 * drains it after each one. A folder set for testing has to be in place before the first load.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/audio_decoder.h"
#include "support/scratch.h"
#include "support/message_capture.h"

namespace {

// The stand-in modules lie in folders of their own beside the library.
std::string StubFolder(const char* variant) {
    // Joins the variant to the library's own directory without adding a separator, so that
    // directory text has to end in one. The tests check the resulting folder with PathExists
    // before they use it.
    char directory[1024];
    if (!AdLibraryDirectory(directory, sizeof directory))
        return std::string();
    return std::string(directory) + "decoder-stub-" + variant;
}

// Reports success with no bytes, which means the end of the data at once. The stub announces its
// samples all the same, so the test needs no audio file.
MXBOOL MXAPI EmptyRead(void*, uint64_t, void*, uint32_t, uint32_t* count) {
    *count = 0;
    return 1;
}

class AudioDecoderTest : public ::testing::Test {
protected:
    // Gives back whatever references a test left, even one that stopped at a failed ASSERT, and
    // only then removes the folder override, so that the next test starts unloaded.
    void TearDown() override {
        while (AudioDecoder::ReferenceCount() != 0)
            AudioDecoder::Release();
        AudioDecoder::Release();
        AudioDecoder::SetDirectoryForTesting(nullptr);
    }
};

TEST_F(AudioDecoderTest, AMissingModuleGivesFalseWithoutAMessage) {
    ScratchDir empty;
    AudioDecoder::SetDirectoryForTesting(empty.path().c_str());
    MessageCapture capture;
    EXPECT_FALSE(AudioDecoder::Load());
    // A decoder that is not installed is an ordinary state, so the load fails silently; only a
    // module that is present but unusable is reported.
    EXPECT_TRUE(capture.Messages().empty());
    EXPECT_FALSE(AudioDecoder::IsLoaded());
    EXPECT_EQ(AudioDecoder::ReferenceCount(), 0u);
    EXPECT_EQ(AudioDecoder::OpenSession(), nullptr);
}

TEST_F(AudioDecoderTest, AModuleWithoutAnEntryPointIsReportedAndUnloaded) {
    const std::string folder = StubFolder("incomplete");
    ASSERT_TRUE(PathExists(folder)) << folder << " is missing: build the qndec_stub_incomplete target";
    AudioDecoder::SetDirectoryForTesting(folder.c_str());
    MessageCapture capture;
    // The total keeps growing across tests in one process, so only the difference from here is
    // compared.
    const uint32_t loads = AudioDecoder::LoadCount();
    EXPECT_FALSE(AudioDecoder::Load());
    EXPECT_EQ(AudioDecoder::LoadCount(), loads + 1);   // it was found and loaded ...
    EXPECT_FALSE(AudioDecoder::IsLoaded());            // ... and unloaded again
    EXPECT_EQ(capture.Count(1001), 1u);
    char name[64];
    AdModuleFileName(name, sizeof name);
    EXPECT_TRUE(capture.Contains(1001, name));
    EXPECT_EQ(AudioDecoder::ReferenceCount(), 0u);
    EXPECT_EQ(AudioDecoder::OpenSession(), nullptr);
}

// Two volume handles and a probe: three references, one load, one unload.
TEST_F(AudioDecoderTest, ReferencesShareOneLoad) {
    const std::string folder = StubFolder("complete");
    ASSERT_TRUE(PathExists(folder)) << folder << " is missing: build the qndec_stub_complete target";
    AudioDecoder::SetDirectoryForTesting(folder.c_str());
    const uint32_t loads = AudioDecoder::LoadCount();
    ASSERT_TRUE(AudioDecoder::Load());
    ASSERT_TRUE(AudioDecoder::Load());
    ASSERT_TRUE(AudioDecoder::Load());
    EXPECT_EQ(AudioDecoder::LoadCount(), loads + 1);
    EXPECT_EQ(AudioDecoder::ReferenceCount(), 3u);
    // An ASSERT, because the pointer is called a few lines further on.
    ASSERT_NE(AudioDecoder::OpenSession(), nullptr);

    // 99 is a value that no expectation here accepts, so a success read later must have been
    // written by the call.
    uint32_t status = 99;
    AdModuleInfo info{};
    // The length is filled in before the call, as the caller's part of the record.
    info.StructLength = sizeof info;
    // The first pair of parentheses fetches the entry point, the second calls it.
    EXPECT_TRUE(AudioDecoder::GetModuleInfo()(nullptr, &status, &info));
    EXPECT_EQ(status, MXRC_SUCCESS);
    EXPECT_STREQ(info.Product, "decoder stub");
    AdSession session = AudioDecoder::OpenSession()(nullptr, &status, EmptyRead, nullptr);
    ASSERT_NE(session, nullptr);
    AdAudioInfo audio{};
    audio.StructLength = sizeof audio;
    EXPECT_TRUE(AudioDecoder::GetAudioInfo()(nullptr, &status, session, &audio));
    EXPECT_EQ(audio.SampleCount, 4410u);
    // Larger than the 4410 samples on offer, so the read has to return the shorter count.
    int16_t samples[5000];
    EXPECT_EQ(AudioDecoder::ReadAudioSamples()(nullptr, &status, session, samples, 5000), 4410u);
    // Closed while references remain: the last Release unloads the code that the session belongs
    // to.
    EXPECT_TRUE(AudioDecoder::CloseSession()(nullptr, &status, session));

    AudioDecoder::Release();
    AudioDecoder::Release();
    // Two of three references are gone and one still holds the module.
    EXPECT_TRUE(AudioDecoder::IsLoaded());
    AudioDecoder::Release();
    EXPECT_FALSE(AudioDecoder::IsLoaded());
    EXPECT_EQ(AudioDecoder::OpenSession(), nullptr);
    // Releasing without a reference does nothing more.
    AudioDecoder::Release();
    EXPECT_EQ(AudioDecoder::ReferenceCount(), 0u);
    // The next reference loads it again.
    ASSERT_TRUE(AudioDecoder::Load());
    EXPECT_EQ(AudioDecoder::LoadCount(), loads + 2);
}

// A module beside the working directory, or anywhere the system would search
// for a bare name, is not taken: only the full path in the library's folder.
TEST_F(AudioDecoderTest, TheModuleIsNeverLoadedByItsBareName) {
    const std::string folder = StubFolder("complete");
    ASSERT_TRUE(PathExists(folder)) << folder << " is missing: build the qndec_stub_complete target";
    char name[64];
    AdModuleFileName(name, sizeof name);
    // The working directory belongs to the whole process, so it is kept here and put back below.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    // The file lies in the current directory, so a search by bare name could find it; the loader
    // must refuse the name itself.
    EXPECT_EQ(AdLoadModule(name), nullptr);
    ScratchDir empty;
    AudioDecoder::SetDirectoryForTesting(empty.path().c_str());
    // The working directory still holds a module, but the configured folder is empty, and only
    // that folder counts.
    EXPECT_FALSE(AudioDecoder::Load());
    std::filesystem::current_path(before);
    // The same file loads by its full path, which proves that the refusals above were not due to a
    // broken module.
    void* module = AdLoadModule((folder + "/" + name).c_str());
    EXPECT_NE(module, nullptr);
    AdUnloadModule(module);
}

}  // namespace
