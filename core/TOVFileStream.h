#pragma once

#include "platform/TPlatform.h"

#include <cstdint>
#include <string>
#include <vector>

// File stream whose every failure raises EOrvError with a message that names the file and
// carries the system's reason. Unbuffered unless BufferReads is called. Positions and sizes are 64-bit. The open
// modes are the fm* words of TPlatform; sharing bits become advisory locks, so a file
// held with fmShareExclusive cannot be opened again until it is closed.
class TOVFileStream {
public:
    TOVFileStream(const std::string& fileName, uint16_t mode);
    // Makes the file name in a folder opened with OpenFolder (TPlatform::CreateFileIn: as
    // fmCreateNew, and never through a folder swapped for a link); fileName (its path) names
    // it in messages. own: one of the program's own files (0600).
    TOVFileStream(int folder, const std::string& name, const std::string& fileName, bool own = false);
    // Opens the file the handle reopen refers to anew (TPlatform::ReopenFile), so that
    // nothing else standing at fileName by now is opened at all; fileName names it in
    // messages. Where reopen is -1, or the system cannot reopen a handle, fileName is opened.
    TOVFileStream(const std::string& fileName, uint16_t mode, int reopen);
    ~TOVFileStream();
    TOVFileStream(const TOVFileStream&) = delete;
    TOVFileStream& operator=(const TOVFileStream&) = delete;

    const std::string& FileName() const { return FFileName; }
    int Handle() const { return FHandle; }

    // Up to count bytes; fewer only at the end of the file.
    int64_t Read(void* buffer, int64_t count);
    int64_t Write(const void* buffer, int64_t count);
    // origin: 0 from the start, 1 from the current position, 2 from the end.
    int64_t Seek(int64_t offset, int origin);
    void SetSize(int64_t newSize);
    int64_t Size();
    int64_t Position() { return Seek(0, 1); }
    void SetPosition(int64_t position) { Seek(position, 0); }

    // Raise "Unexpected end of file %s" / "Error writing to file %s" on a short count.
    void ReadExact(void* buffer, int64_t count);
    void WriteExact(const void* buffer, int64_t count);
    // Makes the written data durable; raises "Error writing to file %s. %s".
    void Sync();
    // Sets the file's modification time (needs a writable mode).
    void SetDate(uint32_t dosDateTime);

    // Reads ahead in blocks of up to bytes, so that many small reads and seeks within
    // what was read (a walk over an archive's records) cost no system call each; reads of
    // a block or more go straight to the caller's buffer. The size is taken once and kept:
    // only for a file that nobody writes meanwhile (held with fmShareDenyWrite). A write,
    // SetSize or Sync drops what was read ahead first. Handle()'s own position is then
    // the stream's only right after a seek outside the block.
    void BufferReads(size_t bytes);

    // The system's text for an error code, "Error code %d" when it has none.
    static std::string SysErrorText(int code);

private:
    [[noreturn]] void Fail(const char* tmpl);
    int64_t ReadUnbuffered(void* buffer, int64_t count);
    int64_t SeekUnbuffered(int64_t offset, int origin);
    // Puts the handle's position where the stream is and forgets the block read ahead.
    void DropReadAhead();

    std::string FFileName;
    int FHandle = -1;
    // Read-ahead (BufferReads): FBuffer[FBufferAt, FBufferEnd) holds the bytes just before
    // the handle's position FFilePos.
    std::vector<uint8_t> FBuffer;
    size_t FBufferAt = 0, FBufferEnd = 0;
    int64_t FFilePos = 0;
    int64_t FSize = -1;
};
