/*
 * Converts the fixed parts of a record field by field at set offsets, so neither struct padding
 * nor the machine's byte order reaches the file. Each Encode and its Decode must keep the same
 * offsets.
 */
#include "archive/TArchiveTypes.h"

void TArchiveFixedPart::Encode(uint8_t* out) const {
    PutLE32(out + 0, uint32_t(SourceSize));
    PutLE32(out + 4, uint32_t(DataCrc));
    PutLE32(out + 8, uint32_t(PackedSize));
    PutLE32(out + 12, uint32_t(NameLength));
    PutLE32(out + 16, uint32_t(CommentLength));
    out[20] = Crypted;
    out[21] = RecordKind;
    // Follows two single bytes and is therefore unaligned; 22 + 4 + 4 gives the 30 bytes of Size.
    PutLE32(out + 22, uint32_t(Attributes));
    PutLE32(out + 26, uint32_t(FileDate));
}

void TArchiveFixedPart::Decode(const uint8_t* in) {
    SourceSize = int32_t(GetLE32(in + 0));
    DataCrc = int32_t(GetLE32(in + 4));
    PackedSize = int32_t(GetLE32(in + 8));
    // FF FF FF FF becomes -1: negative lengths come through unchecked, and the caller must refuse
    // them.
    NameLength = int32_t(GetLE32(in + 12));
    CommentLength = int32_t(GetLE32(in + 16));
    Crypted = in[20];
    RecordKind = in[21];
    Attributes = int32_t(GetLE32(in + 22));
    FileDate = int32_t(GetLE32(in + 26));
}

void TDbExtra::Encode(uint8_t* out) const {
    PutLE32(out + 0, uint32_t(PageSize));
    out[4] = UseAllSpace;
    PutLE32(out + 5, uint32_t(RestUserNameLength));
    PutLE32(out + 9, uint32_t(RestPasswordLength));
}

void TDbExtra::Decode(const uint8_t* in) {
    PageSize = int32_t(GetLE32(in + 0));
    UseAllSpace = in[4];
    RestUserNameLength = int32_t(GetLE32(in + 5));
    RestPasswordLength = int32_t(GetLE32(in + 9));
}
