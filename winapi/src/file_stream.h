// The file layer's own pieces, shared by its sources: the stream behind a file handle, the
// handle's byte-range locks, and the rights and permissions they look at.
#pragma once

#include "files.h"
#include "unique_fd.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace winapi {

constexpr DWORD kReadRights = FILE_READ_DATA | FILE_EXECUTE;
constexpr DWORD kWriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA;

// fcntl on a byte range, again when a signal broke it off.
int lockBytes(int fd, int command, short type, off_t start, off_t length);
// The directory and any missing parents; true when it exists afterwards.
bool makeDirectories(const std::string& path);

// Whether a regular file carries the read-only attribute (its owner may not write).
bool readOnly(const struct stat& st);
// The permissions that carry the read-only attribute: none may write, or the owner may.
mode_t readOnlyMode(const struct stat& st, bool on);

// The byte-range locks of one handle. Windows locks belong to the handle and bind every other
// handle, in any process. An exclusive OFD lock needs a descriptor open for writing, which a
// read-only handle lacks, so each handle locks the same ranges on a lock file of the file's own
// under the machine root, through a description of its own.
class ByteLocks {
public:
    DWORD lock(const struct stat& file, uint64_t offset, uint64_t length, bool exclusive, bool wait);
    DWORD unlock(uint64_t offset, uint64_t length);

private:
    static std::string lockPath(const struct stat& file);
    static void toLinuxRange(uint64_t offset, uint64_t length, off_t* start, off_t* span);

    std::mutex mutex_;
    UniqueFd fd_;
    std::vector<std::pair<uint64_t, uint64_t>> held_;
};

class FileObject : public Stream {
public:
    FileObject(int fd, DWORD access, bool directory, bool overlapped, std::unique_ptr<ShareRecord> share)
        : fd_(fd),
          access_(access),
          directory_(directory),
          overlapped_(overlapped),
          share_(std::move(share)),
          locks_(std::make_shared<ByteLocks>())
    {
    }
    int fd() const { return fd_.get(); }
    int childDescriptor() override { return fd_.get(); }
    const std::shared_ptr<ByteLocks>& locks() { return locks_; }

    BOOL read(void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;
    BOOL write(const void* buffer, DWORD size, DWORD* transferred, OVERLAPPED* overlapped) override;
    BOOL flush() override;

private:
    static off_t offsetOf(const OVERLAPPED* overlapped);
    void movePointerAfter(off_t end);
    static BOOL complete(OVERLAPPED* overlapped, DWORD error, DWORD transferred);

    UniqueFd fd_;
    DWORD access_;
    bool directory_;
    bool overlapped_;
    std::unique_ptr<ShareRecord> share_;
    std::shared_ptr<ByteLocks> locks_;
};

}  // namespace winapi
