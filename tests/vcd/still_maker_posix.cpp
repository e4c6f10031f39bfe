/*
 * Makes a still in two shell steps, a single noisy frame rendered by ffmpeg into a .y4m file
 * beside the result and then encoded by mpeg2enc, and returns its path even when a step has failed
 * the test.
 */
#include "still_maker.h"

#include <gtest/gtest.h>

#include "support/shell.h"

std::string MakeVcdStill(const ScratchDir& dir, const std::string& name, bool super) {
    const std::string path = dir.File(name);
    const std::string y4m = dir.File(name + ".y4m");
    int code = -1;
    // At 25 frames a second, 0.04 s is exactly one frame.
    std::string out = Shell(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=") +
                            (super ? "704x576" : "352x288") + ":rate=25,noise=alls=40 -t 0.04 -pix_fmt yuv420p " +
                            Quote(y4m), &code);
    EXPECT_EQ(code, 0) << out;
    out = Shell(std::string("mpeg2enc -v 0 ") + (super ? "-f 7 -a 2 -T 100" : "-f 6 -T 40") + " -o " +
                Quote(path) + " < " + Quote(y4m), &code);
    EXPECT_EQ(code, 0) << out;
    return path;
}
