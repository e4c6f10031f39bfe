// The Windows decoder module (over the MP3 codec of the Audio Compression
// Manager) under Wine decodes the MP3 files lame makes here to the samples
// the Linux module (over libmpg123) gives: the same count and information,
// each sample within 2 of the other (the two codecs round their synthesis
// differently; 2 is the largest difference measured). Runs when QN_WIN_BUILD
// names the Windows build folder, as the test command sets it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/outside_tool.h"
#include "support/scratch.h"
#include "support/shell.h"

namespace {

// The information line and the samples of a decoding by one qntool.
struct Decoded {
    std::string info;
    std::string samples;
    int code = -1;
};

Decoded Decode(const std::string& command, const std::string& input, const std::string& output) {
    Decoded d;
    d.info = Shell(command + " decode-audio " + Quote(input) + " " + Quote(output), &d.code);
    d.samples = ReadWholeFile(output);
    return d;
}

}  // namespace

TEST(DecoderModules, TheWindowsModuleGivesTheSamplesOfTheLinuxModule) {
    const char* winBuild = getenv("QN_WIN_BUILD");
    const char* tool = getenv("QN_TOOL");
    if (winBuild == nullptr || tool == nullptr || !HaveTool("wine") || !HaveTool("lame") || !HaveTool("sox"))
        QN_SKIP_WITHOUT("set QN_WIN_BUILD to the Windows build folder (and have wine, lame and sox)");
    const std::string windowsTool = std::string(winBuild) + "/bin/qntool.exe";
    ASSERT_EQ(access(windowsTool.c_str(), R_OK), 0) << windowsTool;
    ASSERT_EQ(access((std::string(winBuild) + "/bin/QNDEC132.DLL").c_str(), R_OK), 0);

    ScratchDir scratch;
    struct Case {
        const char* name;
        const char* tone;      // sox's arguments
        const char* encoder;   // lame's
    };
    const Case cases[] = {
        {"CBR", "-r 44100 -c 2", "-b 128"},
        {"VBR", "-r 44100 -c 2", "-V 4"},
        {"ID3v2", "-r 44100 -c 2", "-b 160 --id3v2-only --tt Title"},
        {"mono", "-r 44100 -c 1", "-b 64"},
        {"32 kHz", "-r 32000 -c 2", "-b 96"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wav = scratch.File("tone.wav");
        const std::string mp3 = scratch.File("tone.mp3");
        Shell(std::string("sox -n ") + c.tone + " -b 16 " + Quote(wav) + " synth 1.7 sine 440 sine 660 gain -4");
        Shell(std::string("lame --quiet ") + c.encoder + " " + Quote(wav) + " " + Quote(mp3));
        const Decoded linux = Decode(Quote(tool), mp3, scratch.File("linux.raw"));
        ASSERT_EQ(linux.code, 0) << linux.info;
        const std::string winMp3 = Shell("winepath -w " + Quote(mp3) + " | tail -n 1");
        const std::string winOut = Shell("winepath -w " + Quote(scratch.File("windows.raw")) + " | tail -n 1");
        int code = 0;
        const std::string info = Shell("WINEDEBUG=-all wine " + Quote(windowsTool) + " decode-audio " +
                                           Quote(winMp3.substr(0, winMp3.size() - 1)) + " " +
                                           Quote(winOut.substr(0, winOut.size() - 1)),
                                       &code);
        ASSERT_EQ(code, 0) << info;
        // Wine's console ends lines with CR LF.
        std::string windowsInfo = info;
        windowsInfo.erase(std::remove(windowsInfo.begin(), windowsInfo.end(), '\r'), windowsInfo.end());
        EXPECT_EQ(windowsInfo, linux.info);
        const std::string windows = ReadWholeFile(scratch.File("windows.raw"));
        ASSERT_EQ(windows.size(), linux.samples.size());
        int worst = 0;
        for (size_t i = 0; i + 1 < windows.size(); i += 2) {
            const int a = static_cast<int16_t>(static_cast<uint8_t>(linux.samples[i]) |
                                               static_cast<uint8_t>(linux.samples[i + 1]) << 8);
            const int b = static_cast<int16_t>(static_cast<uint8_t>(windows[i]) | static_cast<uint8_t>(windows[i + 1]) << 8);
            worst = std::max(worst, std::abs(a - b));
        }
        EXPECT_LE(worst, 2);
        printf("%s: %zu samples, largest difference %d\n", c.name, windows.size() / 2, worst);
    }
}
