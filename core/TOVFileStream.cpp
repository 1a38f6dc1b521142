#include "core/TOVFileStream.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

TOVFileStream::TOVFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
    TPlatform& p = Platform();
    p.SetLastError(0);
    FHandle = p.OpenFile(fileName, mode);
    if (FHandle < 0) Fail(mode == fmCreate || mode == fmCreateNew || mode == fmCreatePrivate || mode == fmCreateNewPrivate ? msg::ErrorCreatingFile : msg::ErrorOpeningFile);
}

TOVFileStream::TOVFileStream(const std::string& fileName, uint16_t mode, int reopen) : FFileName(fileName) {
    TPlatform& p = Platform();
    p.SetLastError(0);
    FHandle = reopen >= 0 ? p.ReopenFile(reopen, mode) : -1;
    if (FHandle < 0 && (reopen < 0 || p.LastError() == ENOSYS)) FHandle = p.OpenFile(fileName, mode);
    if (FHandle < 0) Fail(mode == fmCreate ? msg::ErrorCreatingFile : msg::ErrorOpeningFile);
}

TOVFileStream::TOVFileStream(int folder, const std::string& name, const std::string& fileName, bool own)
    : FFileName(fileName) {
    TPlatform& p = Platform();
    p.SetLastError(0);
    FHandle = p.CreateFileIn(folder, name, own);
    if (FHandle < 0) Fail(msg::ErrorCreatingFile);
}

TOVFileStream::~TOVFileStream() { Platform().CloseFile(FHandle); }

// Fetches the code before formatting, since later platform calls could change it.
void TOVFileStream::Fail(const char* tmpl) {
    int code = Platform().LastError();
    throw EOrvError(OrvFormat(tmpl, FFileName, SysErrorText(code)));
}

std::string TOVFileStream::SysErrorText(int code) { return Platform().ErrorText(code); }

int64_t TOVFileStream::ReadUnbuffered(void* buffer, int64_t count) {
    Platform().SetLastError(0);
    int64_t n = Platform().ReadFile(FHandle, buffer, count);
    if (n < 0) Fail(msg::ErrorReadingFile);
    FFilePos += n;
    return n;
}

int64_t TOVFileStream::SeekUnbuffered(int64_t offset, int origin) {
    Platform().SetLastError(0);
    int64_t r = Platform().SeekFile(FHandle, offset, origin);
    if (r < 0) Fail(msg::ErrorSeekingFile);
    FFilePos = r;
    return r;
}

// The old block goes first, while its indexes still tell where the stream stands. Zero bytes
// switches read-ahead off again; otherwise the closing seek by 0 takes FFilePos from the handle
// itself.
void TOVFileStream::BufferReads(size_t bytes) {
    DropReadAhead();
    FBuffer.assign(bytes, 0);
    FBuffer.shrink_to_fit();
    FSize = -1;
    if (!FBuffer.empty()) SeekUnbuffered(0, 1);
}

void TOVFileStream::DropReadAhead() {
    // With no unread bytes the handle already stands where the stream does, so no seek is needed.
    if (FBufferAt == FBufferEnd) {
        FBufferAt = FBufferEnd = 0;
        return;
    }
    // With the handle at 4096 and 100 of 4096 buffered bytes used, this gives 4096 - 3996 = 100.
    const int64_t at = FFilePos - int64_t(FBufferEnd - FBufferAt);
    FBufferAt = FBufferEnd = 0;
    SeekUnbuffered(at, 0);
}

// Uses up the block, then either refills it or reads directly. With 1000 bytes left in a 4096-byte
// block, a read of 5000 copies 1000, refills because 4000 is less than a block, and copies the
// rest.
int64_t TOVFileStream::Read(void* buffer, int64_t count) {
    if (FBuffer.empty()) return ReadUnbuffered(buffer, count);
    auto* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < count) {
        if (FBufferAt < FBufferEnd) {
            const size_t take = size_t(std::min<int64_t>(count - done, int64_t(FBufferEnd - FBufferAt)));
            memcpy(out + done, FBuffer.data() + FBufferAt, take);
            FBufferAt += take;
            done += int64_t(take);
            continue;
        }
        // Large reads pass the block by.
        if (count - done >= int64_t(FBuffer.size())) {
            // The used-up block must be forgotten: its indexes would no longer match FFilePos
            // after the direct read.
            FBufferAt = FBufferEnd = 0;
            const int64_t n = ReadUnbuffered(out + done, count - done);
            done += n;
            break;
        }
        const int64_t n = ReadUnbuffered(FBuffer.data(), int64_t(FBuffer.size()));
        FBufferAt = 0;
        FBufferEnd = size_t(n);
        if (n == 0) break;
    }
    return done;
}

// Without the drop the data would land after the block read ahead instead of at the stream's
// position. The kept size is voided because the write may extend the file.
int64_t TOVFileStream::Write(const void* buffer, int64_t count) {
    DropReadAhead();
    Platform().SetLastError(0);
    int64_t n = Platform().WriteFile(FHandle, buffer, count);
    if (n < 0) Fail(msg::ErrorWritingFile);
    FFilePos += n;
    FSize = -1;
    return n;
}

int64_t TOVFileStream::Seek(int64_t offset, int origin) {
    if (FBuffer.empty()) return SeekUnbuffered(offset, origin);
    // Within the block read ahead (its start up to the handle's position) the seek moves
    // only the stream's place in it.
    const int64_t blockStart = FFilePos - int64_t(FBufferEnd);
    // With FFilePos 4096, a full block of 4096 and FBufferAt 100, blockStart is 0 and here is 100;
    // a seek by 50 from here only sets FBufferAt to 150.
    const int64_t here = blockStart + int64_t(FBufferAt);
    int64_t target = offset;
    if (origin == 1) target = here + offset;
    else if (origin == 2) target = Size() + offset;
    // A target equal to FFilePos is allowed too: it leaves the block used up, and the next read
    // goes on from the handle.
    if (target >= blockStart && target <= FFilePos) {
        FBufferAt = size_t(target - blockStart);
        return target;
    }
    FBufferAt = FBufferEnd = 0;
    // A negative place fails as the system call fails.
    return SeekUnbuffered(target, 0);
}

// Leaves the stream positioned at newSize, whatever its position was before.
void TOVFileStream::SetSize(int64_t newSize) {
    DropReadAhead();
    Seek(newSize, 0);
    FSize = -1;
    if (!Platform().TruncateFile(FHandle, newSize)) Fail(msg::ErrorSettingSize);
}

int64_t TOVFileStream::Size() {
    if (!FBuffer.empty()) {
        if (FSize < 0) {
            // Measured unbuffered, the handle's position put back where it was.
            const int64_t pos = FFilePos;
            // Seek would discard the block on the way to the end; the raw seeks leave its indexes
            // valid once FFilePos is restored.
            FSize = SeekUnbuffered(0, 2);
            SeekUnbuffered(pos, 0);
        }
        return FSize;
    }
    // Without read-ahead nothing is kept: each call measures by going to the end and back.
    int64_t pos = Seek(0, 1);
    int64_t size = Seek(0, 2);
    Seek(pos, 0);
    return size;
}

void TOVFileStream::ReadExact(void* buffer, int64_t count) {
    if (Read(buffer, count) < count) throw EOrvError(OrvFormat(msg::UnexpectedEof, FFileName));
}

void TOVFileStream::WriteExact(const void* buffer, int64_t count) {
    if (Write(buffer, count) < count) throw EOrvError(OrvFormat(msg::ErrorWritingFileShort, FFileName));
}

void TOVFileStream::Sync() {
    DropReadAhead();
    if (!Platform().SyncFile(FHandle)) Fail(msg::ErrorWritingFile);
}

void TOVFileStream::SetDate(uint32_t dosDateTime) {
    if (!Platform().SetFileDateHandle(FHandle, dosDateTime)) Fail(msg::ErrorWritingFile);
}
