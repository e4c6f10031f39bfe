// Volumes authored on several threads at once through the exports of the
// library linked into the test.
#include "authoring_threads.h"

namespace {

TEST(AuthoringThreads, EachThreadWritesItsOwnVolume) {
    const AuthoringExports exports = {MxVolCreate, MxVolAddDirContentsSub, MxVolCreateDirSub,
                                      MxVolGetUsedImageSpace, MxVolWriteToImage, MxVolDestroy};
    AuthorVolumesOnThreads(exports, 8);
}

}  // namespace
