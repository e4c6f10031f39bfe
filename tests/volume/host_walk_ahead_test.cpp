// Reading a host tree ahead of the walk that adds it: the walk must see the
// entries it would have seen itself, in the same order, however it goes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/filelib.h"
#include "volume/host_walk_ahead.h"
#include "volume_fixture.h"

namespace {

// What a walk saw: one line per entry (its path, kind, size and attributes),
// then the walk's end.
struct Seen {
    std::vector<std::string> lines;
    uint32_t readAhead = 0;   // directories whose entries came read ahead
    uint32_t listed = 0;      // directories listed
};

// Walks `directory` depth first as the adding walk does; `enter` says whether
// to walk a subdirectory.
void Visit(HostWalkAhead* ahead, const std::string& directory, Seen* seen,
           const std::function<bool(const std::string&)>& enter) {
    SourceDirWalk walk;
    const uint32_t opened = walk.Open(ahead, directory.c_str());
    ++seen->listed;
    seen->readAhead += walk.ReadAhead() ? 1 : 0;
    if (opened != 0) {
        seen->lines.push_back(directory + " open " + std::to_string(opened));
        return;
    }
    HostFindData data;
    uint32_t kind = 0;
    uint32_t error = 0;
    while ((error = walk.Next(&data, &kind)) == 0) {
        const std::string path = directory + "/" + data.name;
        seen->lines.push_back(path + " " + std::to_string(kind) + " " + std::to_string(data.sizeLow) + " " +
                              std::to_string(data.attributes) + " " + std::to_string(data.writeTime) + " " +
                              std::to_string(data.codePage));
        char child[HostWalkAhead::kPathSize];
        if (kind == HOST_OBJECT_DIRECTORY && JoinHostPath(directory.c_str(), data.name, child, sizeof child) &&
            enter(child))
            Visit(ahead, child, seen, enter);
    }
    seen->lines.push_back(directory + " end " + std::to_string(error));
}

class HostWalkAheadTest : public VolumeTest {
protected:
    void SetUp() override {
        Make(14, FS_ALL);
        MakeFile("top/a.txt", "a");
        MakeFile("top/b/c.txt", "cc");
        MakeFolder("top/b/d");
        MakeFile("top/b/e/f.bin", std::string(3000, 'f'));
        MakeFile("top/z.txt", "");
        // More directories than are read ahead at a time.
        for (int i = 0; i < 40; ++i)
            MakeFile("top/many/m" + std::to_string(i) + "/x.dat", std::string(static_cast<size_t>(i), 'x'));
        // A folder of files larger than a small budget of bytes held ahead.
        for (int i = 0; i < 60; ++i)
            MakeFile("wide/w" + std::to_string(i) + ".dat", std::string(static_cast<size_t>(i), 'w'));
    }

    Seen Walk(bool ahead, const std::string& root, const std::function<bool(const std::string&)>& enter,
              size_t bytesAhead = HostWalkAhead::kBytesAhead) {
        Seen seen;
        HostWalkAhead walkAhead(bytesAhead);
        const bool started = ahead && walkAhead.Start(root.c_str());
        EXPECT_EQ(started, ahead);
        Visit(started ? &walkAhead : nullptr, root, &seen, enter);
        return seen;
    }

    std::string Root() const { return HostName(Host("top")); }
};

TEST_F(HostWalkAheadTest, TheWalkSeesWhatItWouldListItself) {
    const auto everything = [](const std::string&) { return true; };
    // "b" and the odd ones of "many" passed over: what the helper read of them is dropped.
    const auto someOnly = [](const std::string& path) {
        const char last = path.back();
        return last != 'b' && (last < '0' || last > '9' || (last - '0') % 2 == 0);
    };
    // With 2 KB held ahead "wide" (60 files) and "many" (40 folders) come in
    // parts of a few entries. Where the parts of a folder fill what may be held
    // while the walk is inside one of its subfolders, the walk lists that
    // subfolder itself, seeing the same entries.
    const struct {
        const char* what;
        const char* root;
        std::function<bool(const std::string&)> enter;
        size_t bytesAhead;
        bool allReadAhead;
        uint32_t listedAtLeast;
    } cases[] = {
        {"the whole tree", "top", everything, HostWalkAhead::kBytesAhead, true, 6},
        {"passing over subtrees", "top", someOnly, HostWalkAhead::kBytesAhead, true, 6},
        {"a folder larger than what is held ahead", "wide", everything, 2048, true, 1},
        {"folders in parts with subfolders", "top", everything, 2048, false, 6},
        {"passing over subtrees of a folder in parts", "top", someOnly, 2048, false, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = HostName(Host(c.root));
        const Seen direct = Walk(false, root, c.enter);
        const Seen ahead = Walk(true, root, c.enter, c.bytesAhead);
        EXPECT_EQ(ahead.lines, direct.lines);
        EXPECT_EQ(direct.readAhead, 0u);
        // Every directory the walk went into came read ahead.
        if (c.allReadAhead) {
            EXPECT_EQ(ahead.readAhead, ahead.listed);
        }
        EXPECT_GT(ahead.readAhead, 0u);
        EXPECT_GE(ahead.listed, c.listedAtLeast);
    }
}

TEST_F(HostWalkAheadTest, AFailureToListIsGivenWhereTheWalkMeetsIt) {
    const std::string missing = HostName(Host("no-such-folder"));
    const auto everything = [](const std::string&) { return true; };
    const Seen direct = Walk(false, missing, everything);
    const Seen ahead = Walk(true, missing, everything);
    ASSERT_EQ(direct.lines.size(), 1u);
    EXPECT_EQ(ahead.lines, direct.lines);
    EXPECT_EQ(ahead.readAhead, 1u);
}

#if !defined(_WIN32)
TEST_F(HostWalkAheadTest, DirectoriesTooDeepToReadAheadAreListedByTheWalk) {
    std::string chain = "deep";
    for (int level = 0; level < 300; ++level)
        chain += "/d";
    MakeFile(chain + "/leaf.txt", "leaf");
    const auto everything = [](const std::string&) { return true; };
    const std::string root = HostName(Host("deep"));
    const Seen direct = Walk(false, root, everything);
    const Seen ahead = Walk(true, root, everything);
    EXPECT_EQ(ahead.lines, direct.lines);
    EXPECT_EQ(ahead.listed, 301u);
    EXPECT_GT(ahead.readAhead, 200u);
    EXPECT_LT(ahead.readAhead, ahead.listed);
}
#endif

TEST_F(HostWalkAheadTest, StoppingWhileTheHelperWaitsEnds) {
    for (int round = 0; round < 20; ++round) {
        HostWalkAhead ahead;
        ASSERT_TRUE(ahead.Start(Root().c_str()));
        if (round % 2 == 0) {
            SourceDirWalk walk;
            EXPECT_EQ(walk.Open(&ahead, Root().c_str()), 0u);
            EXPECT_TRUE(walk.ReadAhead());
        }
        // The helper is left waiting with its listings ahead, or still reading.
    }
}

// Through the volume: a subtree the add passes over (a file of that name is
// kept) leaves the rest of the tree read ahead and added as it stands.
TEST_F(HostWalkAheadTest, AnAddThatPassesOverASubtreeAddsTheRest) {
    MakeFile("other/b", "a file named like the folder");
    ASSERT_EQ(AddFile("other/b"), kSuccess);
    ASSERT_EQ(AddDir("top", u"\\", nullptr, true, ADD_ACTION_KEEP), kSuccess);
    EXPECT_TRUE(Exists(u"\\b", OBJECT_KIND_FILE));
    EXPECT_EQ(Names(u"\\"), (std::set<std::u16string>{u"a.txt", u"b", u"many", u"z.txt"}));
    EXPECT_EQ(Names(u"\\many").size(), 40u);
    EXPECT_EQ(SizeOf(u"\\many\\m39\\x.dat"), 39u);
}

}  // namespace
