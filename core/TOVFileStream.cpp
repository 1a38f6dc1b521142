#include "core/TOVFileStream.h"

#include "core/EOrvError.h"
#include "core/Messages.h"
#include "core/OrvFormat.h"

TOVFileStream::TOVFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
    TPlatform& p = Platform();
    p.SetLastError(0);
    FHandle = p.OpenFile(fileName, mode);
    if (FHandle < 0) Fail(mode == fmCreate ? msg::ErrorCreatingFile : msg::ErrorOpeningFile);
}

TOVFileStream::~TOVFileStream() { Platform().CloseFile(FHandle); }

void TOVFileStream::Fail(const char* tmpl) {
    int code = Platform().LastError();
    throw EOrvError(OrvFormat(tmpl, FFileName, SysErrorText(code)));
}

std::string TOVFileStream::SysErrorText(int code) { return Platform().ErrorText(code); }

int64_t TOVFileStream::Read(void* buffer, int64_t count) {
    Platform().SetLastError(0);
    int64_t n = Platform().ReadFile(FHandle, buffer, count);
    if (n < 0) Fail(msg::ErrorReadingFile);
    return n;
}

int64_t TOVFileStream::Write(const void* buffer, int64_t count) {
    Platform().SetLastError(0);
    int64_t n = Platform().WriteFile(FHandle, buffer, count);
    if (n < 0) Fail(msg::ErrorWritingFile);
    return n;
}

int64_t TOVFileStream::Seek(int64_t offset, int origin) {
    Platform().SetLastError(0);
    int64_t r = Platform().SeekFile(FHandle, offset, origin);
    if (r < 0) Fail(msg::ErrorSeekingFile);
    return r;
}

void TOVFileStream::SetSize(int64_t newSize) {
    Seek(newSize, 0);
    if (!Platform().TruncateFile(FHandle, newSize)) Fail(msg::ErrorSettingSize);
}

int64_t TOVFileStream::Size() {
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
    if (!Platform().SyncFile(FHandle)) Fail(msg::ErrorWritingFile);
}

void TOVFileStream::SetDate(uint32_t dosDateTime) {
    if (!Platform().SetFileDateHandle(FHandle, dosDateTime)) Fail(msg::ErrorWritingFile);
}
