// Field-by-field encoding of the ZIP records, in header order.
#include "catalogue/zip_records.h"

namespace kelo {

void DecodeLocalHeader(const std::uint8_t* in, TLocalFileHeader& h) {
  h.Signature = LoadU32(in + 0);
  h.VersionNeeded = LoadU16(in + 4);
  h.Flags = LoadU16(in + 6);
  h.Method = LoadU16(in + 8);
  h.ModTime = LoadU16(in + 10);
  h.ModDate = LoadU16(in + 12);
  h.Crc32 = LoadU32(in + 14);
  h.CompressedSize = LoadU32(in + 18);
  h.UncompressedSize = LoadU32(in + 22);
  h.NameLength = LoadU16(in + 26);
  h.ExtraLength = LoadU16(in + 28);  // 30 bytes in all
}

void EncodeLocalHeader(const TLocalFileHeader& h, std::uint8_t* out) {
  StoreU32(out + 0, h.Signature);
  StoreU16(out + 4, h.VersionNeeded);
  StoreU16(out + 6, h.Flags);
  StoreU16(out + 8, h.Method);
  StoreU16(out + 10, h.ModTime);
  StoreU16(out + 12, h.ModDate);
  StoreU32(out + 14, h.Crc32);
  StoreU32(out + 18, static_cast<std::uint32_t>(h.CompressedSize));
  StoreU32(out + 22, static_cast<std::uint32_t>(h.UncompressedSize));
  StoreU16(out + 26, h.NameLength);
  StoreU16(out + 28, h.ExtraLength);
}

void DecodeCentralHeader(const std::uint8_t* in, TCentralFileHeader& h) {
  h.Signature = LoadU32(in + 0);
  h.VersionMadeBy = LoadU16(in + 4);
  h.VersionNeeded = LoadU16(in + 6);
  h.Flags = LoadU16(in + 8);
  h.Method = LoadU16(in + 10);
  h.ModTime = LoadU16(in + 12);
  h.ModDate = LoadU16(in + 14);
  h.Crc32 = LoadU32(in + 16);
  h.CompressedSize = LoadU32(in + 20);
  h.UncompressedSize = LoadU32(in + 24);
  h.NameLength = LoadU16(in + 28);
  h.ExtraLength = LoadU16(in + 30);
  h.CommentLength = LoadU16(in + 32);
  h.DiskNumberStart = LoadU16(in + 34);
  h.InternalAttr = LoadU16(in + 36);
  h.ExternalAttr = LoadU32(in + 38);
  h.LocalHeaderOffset = LoadU32(in + 42);  // 46 bytes in all
}

void EncodeCentralHeader(const TCentralFileHeader& h, std::uint8_t* out) {
  StoreU32(out + 0, h.Signature);
  StoreU16(out + 4, h.VersionMadeBy);
  StoreU16(out + 6, h.VersionNeeded);
  StoreU16(out + 8, h.Flags);
  StoreU16(out + 10, h.Method);
  StoreU16(out + 12, h.ModTime);
  StoreU16(out + 14, h.ModDate);
  StoreU32(out + 16, h.Crc32);
  StoreU32(out + 20, h.CompressedSize);
  StoreU32(out + 24, h.UncompressedSize);
  StoreU16(out + 28, h.NameLength);
  StoreU16(out + 30, h.ExtraLength);
  StoreU16(out + 32, h.CommentLength);
  StoreU16(out + 34, h.DiskNumberStart);
  StoreU16(out + 36, h.InternalAttr);
  StoreU32(out + 38, h.ExternalAttr);
  StoreU32(out + 42, h.LocalHeaderOffset);
}

void DecodeEndRecord(const std::uint8_t* in, TEndOfCentralDir& h) {
  h.Signature = LoadU32(in + 0);
  h.DiskNumber = LoadU16(in + 4);
  h.CentralDirDisk = LoadU16(in + 6);
  h.EntriesOnDisk = LoadU16(in + 8);
  h.TotalEntries = LoadU16(in + 10);
  h.CentralDirSize = LoadU32(in + 12);
  h.CentralDirOffset = LoadU32(in + 16);
  h.CommentLength = LoadU16(in + 20);  // 22 bytes in all
}

void EncodeEndRecord(const TEndOfCentralDir& h, std::uint8_t* out) {
  StoreU32(out + 0, h.Signature);
  StoreU16(out + 4, h.DiskNumber);
  StoreU16(out + 6, h.CentralDirDisk);
  StoreU16(out + 8, h.EntriesOnDisk);
  StoreU16(out + 10, h.TotalEntries);
  StoreU32(out + 12, h.CentralDirSize);
  StoreU32(out + 16, h.CentralDirOffset);
  StoreU16(out + 20, h.CommentLength);
}

void DecodeDataDescriptor(const std::uint8_t* in, TDataDescriptor& h) {
  h.Signature = LoadU32(in + 0);
  h.Crc32 = LoadU32(in + 4);
  h.CompressedSize = LoadU32(in + 8);
  h.UncompressedSize = LoadU32(in + 12);
}

void DecodeZip64EndRecord(const std::uint8_t* in, TZip64EndOfCentralDir& h) {
  h.Signature = LoadU32(in + 0);
  h.RecordSize = LoadRecordU64(in + 4);
  h.VersionMadeBy = LoadU16(in + 12);
  h.VersionNeeded = LoadU16(in + 14);
  h.DiskNumber = LoadU32(in + 16);
  h.CentralDirDisk = LoadU32(in + 20);
  h.EntriesOnDisk = LoadRecordU64(in + 24);
  h.TotalEntries = LoadRecordU64(in + 32);
  h.CentralDirSize = LoadRecordU64(in + 40);
  h.CentralDirOffset = LoadRecordU64(in + 48);  // 56 bytes in all
}

void DecodeZip64Locator(const std::uint8_t* in, TZip64Locator& h) {
  h.Signature = LoadU32(in + 0);
  h.EndRecordDisk = LoadU32(in + 4);
  h.EndRecordOffset = LoadRecordU64(in + 8);
  h.TotalDisks = LoadU32(in + 16);  // 20 bytes in all
}

}  // namespace kelo
