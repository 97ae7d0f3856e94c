/*
 * Turns a list of entries into the bytes of one ZIP archive held in memory. Callers make a
 * ZipEntry through a helper or field by field, hand it to the builder with add, and ask bytes for
 * the result. For each entry the builder appends a local header and the data to the archive and a
 * matching record to a separate directory string, which is joined on at the end, before the end
 * record. The fields that falsify a value change only what the headers say, while the stored data
 * stays as it was made.
 */
#pragma once
// Builds ZIP archives byte by byte for the tests, after the format's published
// description (local headers, central directory, end record), so that hostile archives
// (".." names, wrong CRCs, claimed sizes and counts) can be made at will.

#include <zlib.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace zip_test {

// The high byte names the host system (3 is Unix, 0 is FAT) and the low byte the format version,
// 20 for 2.0. The host tells a reader how to interpret the external attributes, so a Unix mode
// counts only under MADE_ON_UNIX.
const std::uint16_t MADE_ON_UNIX = 3 << 8 | 20;
const std::uint16_t MADE_ON_FAT = 0 << 8 | 20;

struct ZipEntry {
    std::string name;
    std::string data;
    bool deflate = false;
    std::uint16_t made_by = MADE_ON_UNIX;
    std::uint32_t external_attributes = 0;
    std::uint16_t flags = 0;
    // When set, the method written in place of the real one.
    int method = -1;
    // Exclusive-or applied to the CRC in both headers.
    std::uint32_t crc_spoiler = 0;
    // When set, the uncompressed size written in place of the real one.
    std::uint32_t claimed_size = 0;
    // Written to the central directory alone, as local headers have no comment field.
    std::string comment;
};

inline ZipEntry file_entry(const std::string& name, const std::string& data, bool deflate = false)
{
    ZipEntry entry;
    entry.name = name;
    entry.data = data;
    entry.deflate = deflate;
    return entry;
}

// A Unix file entry with the given mode (type and permission bits).
inline ZipEntry mode_entry(const std::string& name, std::uint32_t mode)
{
    ZipEntry entry = file_entry(name, "mode " + name);
    // Unix hosts keep the mode in the upper 16 bits, so a link of mode 0120777 becomes 0xA1FF0000.
    entry.external_attributes = mode << 16;
    return entry;
}

// The name is taken as it is: a caller who wants the usual trailing slash of a folder must pass
// it. The attributes carry both the Unix mode and, as 0x10, the MS-DOS directory bit.
inline ZipEntry directory_entry(const std::string& name)
{
    ZipEntry entry = file_entry(name, "");
    entry.external_attributes = (040755u << 16) | 0x10;
    return entry;
}

// Bytes that deflate to about half their size.
inline std::string sample_bytes(std::size_t size, unsigned seed)
{
    // The generator's sequence is fixed by the standard, so the same size and seed give the same
    // bytes in each run. Each byte has only 16 possible values: multiples of 16 at every third
    // position, 0 to 15 elsewhere.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(random() % 16 * (i % 3 == 0 ? 16 : 1));
    return bytes;
}

// Negative window bits make zlib leave out its own header and checksum, since a ZIP entry holds
// the bare deflate stream.
inline std::string raw_deflate(const std::string& data)
{
    z_stream stream = z_stream();
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // The buffer is sized for the worst case, so a single deflate call with Z_FINISH can reach
    // Z_STREAM_END.
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // The length is read before deflateEnd, and the stream is freed before the result is checked,
    // so the throw leaks nothing.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

class ZipBuilder {
public:
    void add(const ZipEntry& entry) { entries_.push_back(entry); }
    // The entry count written in the end records instead of the real one; above 65535
    // it goes into zip64 end records.
    void claim_entry_count(std::uint64_t count) { claimed_count_ = count; }

    // Builds the archive afresh from the entries on each call and changes no state, so it may be
    // called again after further adds.
    std::string bytes() const
    {
        std::string archive;
        std::string directory;
        for (const ZipEntry& entry : entries_)
            add_entry(entry, archive, directory);
        const std::size_t directory_offset = archive.size();
        archive += directory;
        // Zero means no claim, so a count of zero is written only when there are no entries.
        const std::uint64_t count = claimed_count_ ? claimed_count_ : entries_.size();
        if (count > 0xffff)
            add_zip64_end(count, directory.size(), directory_offset, archive);
        // A claim of 70000 writes 0xffff here, which sends a reader to the zip64 record for the
        // true field; 65535 itself still fits and gets no zip64 record.
        const std::uint32_t count16 = count > 0xffff ? 0xffff : static_cast<std::uint32_t>(count);
        put32(archive, 0x06054b50);
        put16(archive, 0);
        put16(archive, 0);
        put16(archive, count16);
        put16(archive, count16);
        put32(archive, static_cast<std::uint32_t>(directory.size()));
        put32(archive, static_cast<std::uint32_t>(directory_offset));
        put16(archive, 0);
        return archive;
    }

private:
    // Low byte first, as ZIP wants it: 0x5021 becomes 21 50. Bits above the lowest 16 are dropped.
    static void put16(std::string& out, std::uint32_t value)
    {
        out += static_cast<char>(value & 0xff);
        out += static_cast<char>(value >> 8 & 0xff);
    }
    static void put32(std::string& out, std::uint64_t value)
    {
        put16(out, static_cast<std::uint32_t>(value & 0xffff));
        put16(out, static_cast<std::uint32_t>(value >> 16 & 0xffff));
    }

    static void put64(std::string& out, std::uint64_t value)
    {
        put32(out, value & 0xffffffffu);
        put32(out, value >> 32);
    }

    // The zip64 end record and its locator.
    static void add_zip64_end(std::uint64_t count, std::uint64_t directory_size,
                              std::uint64_t directory_offset, std::string& archive)
    {
        // Taken before anything is appended, because the locator below must point at the start of
        // this record.
        const std::uint64_t record_offset = archive.size();
        put32(archive, 0x06064b50);
        // The size of the rest of the record after this field: 2 + 2 + 4 + 4 + 4 × 8 = 44 bytes.
        put64(archive, 44);
        put16(archive, MADE_ON_UNIX);
        put16(archive, 45);
        put32(archive, 0);
        put32(archive, 0);
        put64(archive, count);
        put64(archive, count);
        put64(archive, directory_size);
        put64(archive, directory_offset);
        put32(archive, 0x07064b50);
        put32(archive, 0);
        put64(archive, record_offset);
        put32(archive, 1);
    }

    static void add_entry(const ZipEntry& entry, std::string& archive, std::string& directory)
    {
        const std::string stored = entry.deflate ? raw_deflate(entry.data) : entry.data;
        // The checksum covers the uncompressed data, as the format demands; a spoiler of zero
        // leaves it correct.
        const std::uint32_t crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                             static_cast<uInt>(entry.data.size()))) ^
            entry.crc_spoiler;
        const std::uint16_t method = entry.method >= 0 ? entry.method : entry.deflate ? 8 : 0;
        const std::uint64_t size = entry.claimed_size ? entry.claimed_size : entry.data.size();
        // The directory record must point back at the local header, so its position is noted
        // before the header is written.
        const std::size_t offset = archive.size();

        put32(archive, 0x04034b50);
        put16(archive, 20);
        put16(archive, entry.flags);
        put16(archive, method);
        put16(archive, 0);      // time
        put16(archive, 0x5021); // date: 2020-01-01
        put32(archive, crc);
        // The compressed size is the real one even when the uncompressed size is claimed, so a
        // reader can still find where the data ends.
        put32(archive, stored.size());
        put32(archive, size);
        put16(archive, entry.name.size());
        put16(archive, 0);
        archive += entry.name;
        archive += stored;

        put32(directory, 0x02014b50);
        put16(directory, entry.made_by);
        put16(directory, 20);
        put16(directory, entry.flags);
        put16(directory, method);
        put16(directory, 0);
        put16(directory, 0x5021);
        put32(directory, crc);
        put32(directory, stored.size());
        put32(directory, size);
        put16(directory, entry.name.size());
        put16(directory, 0);
        put16(directory, entry.comment.size());
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, entry.external_attributes);
        put32(directory, offset);
        directory += entry.name;
        directory += entry.comment;
    }

    std::vector<ZipEntry> entries_;
    std::uint64_t claimed_count_ = 0;
};

} // namespace zip_test
