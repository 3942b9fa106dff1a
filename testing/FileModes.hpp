#pragma once
// Files that a program the test starts cannot read: a file of mode 000 stops root only without the
// capabilities that let it read and search anything. Tests run as root in CI, so a test that needs a read to
// fail in a program it starts (a launch of portal-app, a launch helper) takes those two capabilities out of
// the bounding set of its own thread first: every program started from it afterwards lacks them, while the
// test itself keeps them to set the fixture up and to clean it away.

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace plat::test {

// Whether the programs this thread starts from now on obey file modes: true where the test does not run as
// root, or once the capabilities are dropped; false where they could not be (a test skips then).
inline bool programsStartedFromHereObeyFileModes() {
    if (::geteuid() != 0)
        return true;
    return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
           ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// Sets the mode of `path` for as long as it lives, and puts the one it had back.
class ModeFor {
public:
    ModeFor(std::string path, mode_t mode) : path_(std::move(path)) {
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0) {
            before_ = st.st_mode & 07777;
            had_ = ::chmod(path_.c_str(), mode) == 0;
        }
    }
    ~ModeFor() {
        if (had_)
            ::chmod(path_.c_str(), before_);
    }
    ModeFor(const ModeFor&) = delete;
    ModeFor& operator=(const ModeFor&) = delete;
    // Whether the mode was set.
    explicit operator bool() const { return had_; }

private:
    std::string path_;
    mode_t before_ = 0;
    bool had_ = false;
};

} // namespace plat::test
