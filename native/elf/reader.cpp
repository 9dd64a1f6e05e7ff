// Bounds-checked reading of the dynamic-linking tables of an ELF file. Every offset, size and
// count read from the file is checked against the image before it is used; lists are only ever
// as long as the entries that fit in the file, and version chains are followed with a visited
// set, so a file that lies cannot make the reader loop, over-allocate or read out of bounds.
#include "reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lantaris_elf {

namespace {

constexpr unsigned PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3;
constexpr unsigned SHT_DYNSYM = 11;
// Tags are signed 64-bit so that one switch in dynamic() serves both file classes, the 32-bit tags
// being sign-extended to this width first.
constexpr std::int64_t DT_NULL = 0, DT_NEEDED = 1, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6,
                       DT_STRSZ = 10, DT_SYMENT = 11, DT_SONAME = 14, DT_RPATH = 15,
                       DT_RUNPATH = 29, DT_GNU_HASH = 0x6ffffef5, DT_VERSYM = 0x6ffffff0,
                       DT_VERDEF = 0x6ffffffc, DT_VERDEFNUM = 0x6ffffffd,
                       DT_VERNEED = 0x6ffffffe, DT_VERNEEDNUM = 0x6fffffff;
constexpr unsigned STB_GLOBAL = 1, STB_WEAK = 2, STB_GNU_UNIQUE = 10;
constexpr unsigned STT_SECTION = 3, STT_FILE = 4;
// Of the four visibilities, only these two let other files bind to a symbol; symbols() drops
// definitions with either of the others.
constexpr unsigned STV_DEFAULT = 0, STV_PROTECTED = 3;
constexpr unsigned VER_FLG_BASE = 1, VER_FLG_WEAK = 2;

// Thrown inside the parser only; parse() turns it into Status::bad.
struct Bad {
    std::string why;
};

// Being noreturn lets a function such as offset_of end in a call to this without a return value
// after it.
[[noreturn]] void bad(std::string why) { throw Bad{std::move(why)}; }

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot be too
// short.
std::string hex(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// A view of the file's bytes that it does not own: the memory must outlive it and every
// string_view taken from it. The typed readers check the range first, copy through memcpy because
// file offsets need not be aligned, and swap bytes when the file's order differs from the host's.
class Image {
public:
    Image(const unsigned char* p, std::size_t n, bool swap, bool wide)
        : p_(p), n_(n), swap_(swap), wide_(wide) {}

    std::size_t size() const { return n_; }
    bool wide() const { return wide_; }
    // Written with a subtraction so that off + len cannot overflow. With 100 bytes, off 96 and len
    // 8 give 8 <= 4, which is false; an off beyond n_ fails the first test, so n_ - off never
    // wraps. A zero length at exactly n_ fits.
    bool fits(std::uint64_t off, std::uint64_t len) const { return off <= n_ && len <= n_ - off; }

    std::uint8_t u8(std::uint64_t off, const char* what) const {
        need(off, 1, what);
        return p_[off];
    }
    std::uint16_t u16(std::uint64_t off, const char* what) const { return get<std::uint16_t>(off, what); }
    std::uint32_t u32(std::uint64_t off, const char* what) const { return get<std::uint32_t>(off, what); }
    std::uint64_t u64(std::uint64_t off, const char* what) const { return get<std::uint64_t>(off, what); }
    // An address-sized word: 4 bytes in a 32-bit file, 8 in a 64-bit one.
    std::uint64_t word(std::uint64_t off, const char* what) const {
        return wide_ ? u64(off, what) : u32(off, what);
    }
    // Does no check of its own: the caller must have passed the range to need() first.
    const unsigned char* at(std::uint64_t off) const { return p_ + off; }

    template <class T>
    T get(std::uint64_t off, const char* what) const {
        need(off, sizeof(T), what);
        T v;
        std::memcpy(&v, p_ + off, sizeof(T));
        return swap_ ? swapped(v) : v;
    }
    static std::uint16_t swapped(std::uint16_t v) { return __builtin_bswap16(v); }
    static std::uint32_t swapped(std::uint32_t v) { return __builtin_bswap32(v); }
    static std::uint64_t swapped(std::uint64_t v) { return __builtin_bswap64(v); }

    // Throws Bad rather than returning a flag, so callers carry on as if the range were valid. The
    // text in what names the table or field in the message the user gets.
    void need(std::uint64_t off, std::uint64_t len, const char* what) const {
        if (!fits(off, len)) {
            bad(std::string(what) + " at offset " + hex(off) + " lies outside the file (" +
                std::to_string(n_) + " bytes)");
        }
    }

private:
    const unsigned char* p_;
    std::size_t n_;
    bool swap_;
    bool wide_;
};

// One PT_LOAD segment, used to turn addresses into file offsets. It keeps the size in the file,
// not in memory, because zero-filled memory past filesz has no bytes in the file to point to.
struct Load {
    std::uint64_t vaddr, offset, filesz;
};

// The dynamic string table: every string must end inside it.
class Strings {
public:
    // A default-made table has a null base_, which get() reports as a missing table; this is the
    // state when the file has no DT_STRTAB.
    Strings() = default;
    Strings(const Image& img, std::uint64_t off, std::uint64_t size) {
        img.need(off, size, "the dynamic string table");
        base_ = reinterpret_cast<const char*>(img.at(off));
        size_ = size;
    }
    // Returns a view into the image, without a copy, so it lives only as long as the image. The
    // terminator is searched for within the table's remaining bytes only, so a last string without
    // one is an error and not a read into whatever follows the table.
    std::string_view get(std::uint64_t index, const char* what) const {
        if (base_ == nullptr) {
            bad(std::string(what) + ": the file has no dynamic string table");
        }
        // This also keeps size_ - index below from wrapping, and rejects every index when the
        // table is empty.
        if (index >= size_) {
            bad(std::string(what) + ": string index " + hex(index) +
                " is outside the string table (" + std::to_string(size_) + " bytes)");
        }
        const void* end = std::memchr(base_ + index, '\0', size_ - index);
        if (end == nullptr) {
            bad(std::string(what) + ": string at index " + hex(index) +
                " runs past the end of the string table");
        }
        return std::string_view(base_ + index, static_cast<const char*>(end) - (base_ + index));
    }

private:
    const char* base_ = nullptr;
    std::uint64_t size_ = 0;
};

// The hash of a name, a word at a time: a provider's table hashes every name it defines, so
// this is the reader's innermost loop.
std::uint64_t hash_bytes(std::string_view s) {
    // The length goes into the seed because the tail is padded with zeros: without it, a short
    // name and the same name followed by zero bytes would hash alike.
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (s.size() * 0xff51afd7ed558ccdULL);
    const char* p = s.data();
    std::size_t n = s.size();
    auto mix = [&h](std::uint64_t w) {
        h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 31;
    };
    // Words are loaded in the host's byte order, so the resulting keys are comparable only between
    // hosts of the same order.
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        mix(w);
    }
    // The 1 to 7 bytes left over are placed in a zeroed word. An 11-byte name is mixed as one full
    // word and then one word holding 3 bytes.
    if (n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        mix(w);
    }
    return h;
}

// A final mix, so that keys differing in their last bytes spread over the whole word.
std::uint64_t finish(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

// The three kinds of key, made from the hashes of the name (and version): each name is hashed
// once however many keys it gets.
std::uint64_t key_plain_of(std::uint64_t name) { return finish(name ^ 0x2545f4914f6cdd1dULL); }
std::uint64_t key_any_of(std::uint64_t name) { return finish(name ^ 0x94d049bb133111ebULL); }
// The version's hash is multiplied and rotated left by 23 bits before it is combined, so that name
// and version do not play the same part: swapping them gives another key, and equal hashes do not
// cancel out.
std::uint64_t key_versioned_of(std::uint64_t name, std::uint64_t version) {
    version *= 0xd6e8feb86659fd93ULL;
    return finish(name ^ ((version << 23) | (version >> 41)));
}

// Sorts hash keys. A large library has a hundred thousand of them, where a comparison sort
// took most of the time of reading it; the keys are uniform, so a radix sort's passes are even.
void sort_keys(std::vector<std::uint64_t>& keys) {
    constexpr unsigned bits = 11, buckets = 1u << bits, passes = (64 + bits - 1) / bits;
    if (keys.size() < 4096) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    std::vector<std::uint32_t> counts(passes * buckets, 0);
    // One scan counts the digits of all six passes. That works because a pass reorders the keys
    // but does not change how many have a given digit.
    for (const std::uint64_t k : keys) {
        for (unsigned p = 0; p < passes; ++p) ++counts[p * buckets + ((k >> (p * bits)) & (buckets - 1))];
    }
    std::vector<std::uint64_t> other(keys.size());
    for (unsigned p = 0; p < passes; ++p) {
        std::uint32_t* count = counts.data() + p * buckets;
        std::uint32_t sum = 0;
        // Turns the counts into the first output position of each bucket: counts 3, 0, 2 become 0,
        // 3, 3.
        for (unsigned b = 0; b < buckets; ++b) {
            const std::uint32_t c = count[b];
            count[b] = sum;
            sum += c;
        }
        // Taking the keys in their current order and appending to each bucket keeps the pass
        // stable, which the method depends on: the order set by the lower digits must survive
        // among keys with equal higher digits.
        for (const std::uint64_t k : keys) other[count[(k >> (p * bits)) & (buckets - 1)]++] = k;
        // Swapping after each pass makes keys the input of the next one, and leaves the final
        // result in keys whatever the number of passes.
        keys.swap(other);
    }
}

class Parser {
public:
    Parser(const Image& img, ElfInfo& out, bool want_definitions)
        : img_(img), out_(out), want_defs_(want_definitions) {}

    // The order matters. program_headers() fills loads_, which dynamic() needs to map addresses;
    // dynamic() finds the strings, the symbol count and the version maps, which symbols() reads.
    // Definitions are sorted last because defines() searches them by bisection.
    void run() {
        header();
        program_headers();
        if (!out_.has_dynamic) {
            return;  // statically linked: nothing to resolve
        }
        dynamic();
        symbols();
        if (want_defs_) {
            sort_keys(out_.definitions);
            out_.definitions.erase(std::unique(out_.definitions.begin(), out_.definitions.end()),
                                   out_.definitions.end());
        }
    }

private:
    // Both are references, so the image and the result must outlive the parser. Results are
    // appended to out_, which is expected to arrive empty.
    const Image& img_;
    ElfInfo& out_;
    bool want_defs_;
    std::uint64_t phoff_ = 0, shoff_ = 0;
    unsigned phentsize_ = 0, phnum_ = 0, shentsize_ = 0, shnum_ = 0;
    std::vector<Load> loads_;
    std::uint64_t dyn_off_ = 0, dyn_size_ = 0;
    Strings strings_;
    // symtab_ and versym_ first hold the addresses found in the dynamic section; dynamic() then
    // overwrites them with file offsets, which is what symbols() and symbol_count() expect.
    std::uint64_t symtab_ = 0, syment_ = 0, nsyms_ = 0, versym_ = 0;
    bool has_symtab_ = false, has_versym_ = false;
    // Version index -> needed version / defined version name.
    std::unordered_map<unsigned, std::size_t> needed_index_;
    // The names are views into the image, so filling this map does not draw on the budget.
    std::unordered_map<unsigned, std::string_view> defined_index_;
    std::unordered_map<unsigned, std::uint64_t> defined_hash_;  // of the names in defined_index_
    // Bytes of names still allowed to be copied out. Entries that point into one long string
    // again and again would otherwise copy it each time: a cost that grows with the square of
    // the file's size. Real files copy a few times their string table at most.
    std::uint64_t budget_ = 0, budget_limit_ = 0;

    // Copies a name out of the image and charges its length plus one to the budget. The extra one
    // makes even empty names cost something, so a table of countless empty entries is bounded too.
    // Nothing can be kept before dynamic() has set the budget.
    std::string keep(std::string_view s) {
        if (s.size() + 1 > budget_) {
            bad("the names the file's tables point to add up to more than " +
                std::to_string(budget_limit_) + " bytes (its entries overlap)");
        }
        budget_ -= s.size() + 1;
        return std::string(s);
    }

    bool wide() const { return img_.wide(); }

    // Field offsets differ by class because the entry point, phoff and shoff are address-sized:
    // 64-bit files have a header of 64 bytes, 32-bit ones of 52.
    void header() {
        const bool w = wide();
        const std::uint64_t ehsize = w ? 64 : 52;
        img_.need(0, ehsize, "the ELF header");
        out_.type = img_.u16(16, "e_type");
        out_.machine = img_.u16(18, "e_machine");
        phoff_ = img_.word(w ? 32 : 28, "e_phoff");
        shoff_ = img_.word(w ? 40 : 32, "e_shoff");
        phentsize_ = img_.u16(w ? 54 : 42, "e_phentsize");
        phnum_ = img_.u16(w ? 56 : 44, "e_phnum");
        shentsize_ = img_.u16(w ? 58 : 46, "e_shentsize");
        shnum_ = img_.u16(w ? 60 : 48, "e_shnum");
        // If the first section header does not fit, the count stays 0 and symbol_count() turns to
        // the hash tables instead of failing: section headers are optional for this reader.
        if (shoff_ != 0 && shnum_ == 0 && img_.fits(shoff_, w ? 64 : 40)) {
            // More than 0xff00 sections: the count is in the first section header.
            std::uint64_t big = img_.word(shoff_ + (w ? 32 : 20), "the section count");
            shnum_ = static_cast<unsigned>(std::min<std::uint64_t>(big, img_.size()));
        }
    }

    void program_headers() {
        const bool w = wide();
        const unsigned min_ent = w ? 56 : 32;
        if (phnum_ == 0) {
            return;
        }
        // Only entries that are too small are refused. Larger ones are fine, since the loop steps
        // by the size the file states and reads just the known fields.
        if (phentsize_ < min_ent) {
            bad("program header entries of " + std::to_string(phentsize_) + " bytes are too small");
        }
        img_.need(phoff_, std::uint64_t(phentsize_) * phnum_, "the program header table");
        for (unsigned i = 0; i < phnum_; ++i) {
            const std::uint64_t ph = phoff_ + std::uint64_t(i) * phentsize_;
            const unsigned type = img_.u32(ph, "p_type");
            // In 64-bit entries the flags come straight after the type, so p_offset is at 8; in
            // 32-bit ones it follows the type directly, at 4.
            const std::uint64_t offset = img_.word(ph + (w ? 8 : 4), "p_offset");
            const std::uint64_t vaddr = img_.word(ph + (w ? 16 : 8), "p_vaddr");
            const std::uint64_t filesz = img_.word(ph + (w ? 32 : 16), "p_filesz");
            if (type == PT_LOAD) {
                // The range is not checked here. offset_of() only translates, and whoever uses its
                // result checks it against the image.
                loads_.push_back({vaddr, offset, filesz});
            } else if (type == PT_DYNAMIC) {
                img_.need(offset, filesz, "the dynamic segment");
                out_.has_dynamic = true;
                dyn_off_ = offset;
                dyn_size_ = filesz;
            } else if (type == PT_INTERP) {
                img_.need(offset, filesz, "the interpreter name (PT_INTERP)");
                const char* s = reinterpret_cast<const char*>(img_.at(offset));
                // The name ends at the first zero byte within the segment. An empty segment has
                // none and is refused as unterminated.
                const void* end = std::memchr(s, '\0', filesz);
                if (end == nullptr) {
                    bad("the interpreter name (PT_INTERP) is not terminated");
                }
                out_.has_interp = true;
                out_.interp.assign(s, static_cast<const char*>(end) - s);
            }
        }
    }

    // File offset of a virtual address, through the loadable segments.
    std::uint64_t offset_of(std::uint64_t addr, const char* what) const {
        for (const Load& l : loads_) {
            if (addr >= l.vaddr && addr - l.vaddr < l.filesz) {
                return l.offset + (addr - l.vaddr);
            }
        }
        bad(std::string(what) + ": address " + hex(addr) + " is in no loaded segment of the file");
    }

    // Works in two stages: the loop only collects raw values, since tags may come in any order and
    // a DT_NEEDED can precede the DT_STRTAB it depends on. Then the tables are resolved in order
    // of dependence: strings, names, symbol table, symbol versions, version chains.
    void dynamic() {
        const bool w = wide();
        const std::uint64_t ent = w ? 16 : 8;
        std::uint64_t strtab = 0, strsz = 0, hash = 0, gnu_hash = 0, verneed = 0, verdef = 0;
        std::uint64_t verneednum = 0, verdefnum = 0;
        bool has_strtab = false, has_strsz = false, has_hash = false, has_gnu_hash = false;
        bool has_verneed = false, has_verdef = false, has_soname = false;
        std::uint64_t soname = 0, rpath = 0, runpath = 0;
        std::vector<std::uint64_t> needed;
        // A partial entry at the end is ignored: 40 bytes of 16-byte entries give two.
        for (std::uint64_t off = dyn_off_; off + ent <= dyn_off_ + dyn_size_; off += ent) {
            const std::int64_t tag = w ? static_cast<std::int64_t>(img_.u64(off, "d_tag"))
                                       : static_cast<std::int32_t>(img_.u32(off, "d_tag"));
            const std::uint64_t val = img_.word(off + (w ? 8 : 4), "d_val");
            switch (tag) {
                // The break leaves only the switch, so off is moved to the end of the section to
                // stop the loop as well; entries after DT_NULL are not read.
                case DT_NULL: off = dyn_off_ + dyn_size_; break;
                case DT_NEEDED: needed.push_back(val); break;
                case DT_STRTAB: strtab = val; has_strtab = true; break;
                case DT_STRSZ: strsz = val; has_strsz = true; break;
                case DT_SYMTAB: symtab_ = val; has_symtab_ = true; break;
                case DT_SYMENT: syment_ = val; break;
                case DT_HASH: hash = val; has_hash = true; break;
                case DT_GNU_HASH: gnu_hash = val; has_gnu_hash = true; break;
                case DT_SONAME: soname = val; has_soname = true; break;
                case DT_RPATH: rpath = val; out_.has_rpath = true; break;
                case DT_RUNPATH: runpath = val; out_.has_runpath = true; break;
                case DT_VERSYM: versym_ = val; has_versym_ = true; break;
                case DT_VERNEED: verneed = val; has_verneed = true; break;
                case DT_VERNEEDNUM: verneednum = val; break;
                case DT_VERDEF: verdef = val; has_verdef = true; break;
                case DT_VERDEFNUM: verdefnum = val; break;
                default: break;
            }
        }
        if (has_strtab) {
            if (!has_strsz) {
                bad("the dynamic section has DT_STRTAB but no DT_STRSZ");
            }
            strings_ = Strings(img_, offset_of(strtab, "the dynamic string table"), strsz);
        }
        // The size is capped by the file's because strsz is unchecked when there is no DT_STRTAB;
        // the cap also keeps the product from overflowing. A string table of 1000 bytes allows
        // 16000 + 1048576 = 1064576 bytes of names.
        budget_ = budget_limit_ = 16 * std::min<std::uint64_t>(strsz, img_.size()) + (1u << 20);
        for (std::uint64_t index : needed) {
            out_.needed.push_back(keep(strings_.get(index, "a DT_NEEDED entry")));
        }
        if (has_soname) out_.soname = keep(strings_.get(soname, "DT_SONAME"));
        if (out_.has_rpath) out_.rpath = keep(strings_.get(rpath, "DT_RPATH"));
        if (out_.has_runpath) out_.runpath = keep(strings_.get(runpath, "DT_RUNPATH"));

        if (has_symtab_) {
            symtab_ = offset_of(symtab_, "the dynamic symbol table");
            const std::uint64_t min_ent = w ? 24 : 16;
            // Without DT_SYMENT the standard entry size of the class is assumed. This must come
            // before symbol_count(), which divides by syment_.
            if (syment_ == 0) syment_ = min_ent;
            if (syment_ < min_ent || syment_ > img_.size()) {
                bad("dynamic symbol entries of " + std::to_string(syment_) + " bytes are too small");
            }
            nsyms_ = symbol_count(has_hash, hash, has_gnu_hash, gnu_hash);
            // Dividing first guarantees that nsyms_ * syment_ cannot overflow in the range check
            // below. A file of 2400 bytes with 24-byte entries can hold at most 100 symbols.
            if (nsyms_ > img_.size() / syment_) {
                bad("the dynamic symbol table of " + std::to_string(nsyms_) +
                    " entries is larger than the file");
            }
            img_.need(symtab_, nsyms_ * syment_, "the dynamic symbol table");
        }
        if (has_versym_) {
            versym_ = offset_of(versym_, "the symbol version table (.gnu.version)");
            // The table runs parallel to the symbol table with one 16-bit entry for each symbol,
            // so nsyms_ must be known by now. This one check covers the whole table.
            img_.need(versym_, nsyms_ * 2, "the symbol version table (.gnu.version)");
            out_.has_versym = true;
        }
        // Both chains need strings_ and the budget, and must be read before symbols(), which looks
        // version indexes up in the maps they fill.
        if (has_verneed) verneed_chain(offset_of(verneed, "the needed versions (.gnu.version_r)"), verneednum);
        if (has_verdef) verdef_chain(offset_of(verdef, "the version definitions (.gnu.version_d)"), verdefnum);
    }

    // The number of dynamic symbols: the .dynsym section says it when the file has section
    // headers; otherwise the hash tables do, as the loader itself sees only those.
    std::uint64_t symbol_count(bool has_hash, std::uint64_t hash, bool has_gnu, std::uint64_t gnu) {
        const bool w = wide();
        // Section headers that are too small or do not fit are passed over silently, leaving the
        // count to the hash tables.
        if (shoff_ != 0 && shnum_ != 0 && shentsize_ >= (w ? 64u : 40u) &&
            img_.fits(shoff_, std::uint64_t(shentsize_) * shnum_)) {
            for (unsigned i = 0; i < shnum_; ++i) {
                const std::uint64_t sh = shoff_ + std::uint64_t(i) * shentsize_;
                if (img_.u32(sh + 4, "sh_type") != SHT_DYNSYM) continue;
                const std::uint64_t offset = img_.word(sh + (w ? 24 : 16), "sh_offset");
                const std::uint64_t size = img_.word(sh + (w ? 32 : 20), "sh_size");
                // symtab_ is already a file offset here, so it can be compared with sh_offset.
                // Only the section describing the very table named by DT_SYMTAB is believed.
                if (offset == symtab_) {
                    return size / syment_;
                }
            }
        }
        if (has_hash) {
            const std::uint64_t off = offset_of(hash, "the symbol hash table (DT_HASH)");
            // The second word of DT_HASH is the length of its chain array, which has one entry for
            // each symbol.
            return img_.u32(off + 4, "the symbol count of DT_HASH");
        }
        if (has_gnu) {
            return gnu_hash_count(offset_of(gnu, "the GNU symbol hash table (DT_GNU_HASH)"));
        }
        // With no source for the count the symbol table is taken as empty, and the file gets no
        // imports or definitions.
        return 0;
    }

    // This table does not store a symbol count, so it is derived. Symbols are grouped by bucket
    // and each bucket holds the index of its first symbol, so the highest bucket value starts the
    // last chain, and the end of that chain is the last symbol.
    std::uint64_t gnu_hash_count(std::uint64_t off) {
        const char* what = "the GNU symbol hash table (DT_GNU_HASH)";
        const std::uint64_t nbuckets = img_.u32(off, what);
        const std::uint64_t symoffset = img_.u32(off + 4, what);
        const std::uint64_t bloom = img_.u32(off + 8, what);
        // The 16-byte header is followed by the bloom filter, in address-sized words, then by the
        // 4-byte buckets and the chains.
        const std::uint64_t buckets = off + 16 + bloom * (wide() ? 8 : 4);
        img_.need(buckets, nbuckets * 4, what);
        std::uint64_t last = 0;
        for (std::uint64_t i = 0; i < nbuckets; ++i) {
            last = std::max<std::uint64_t>(last, img_.u32(buckets + 4 * i, what));
        }
        // Empty buckets hold 0, so this is the case where nothing is hashed: only the symbols
        // before symoffset, which the table leaves out, are known to exist.
        if (last < symoffset) {
            return symoffset;
        }
        const std::uint64_t chains = buckets + nbuckets * 4;
        // Each step reads a new word of the file, so the walk ends within the file.
        for (std::uint64_t i = last;; ++i) {
            // Chain words start at symbol symoffset, and a set low bit marks the end of a chain.
            // With symoffset 5 and last 8, words 3, 4 and so on are read; if word 4 has the bit
            // set, i is 9 and the count is 10.
            if (img_.u32(chains + 4 * (i - symoffset), what) & 1) {
                return i + 1;
            }
        }
    }

    // Walks two nested lists: one entry for each needed file, and under it one for each version
    // wanted from that file. Links are byte distances from the entry holding them. Either list
    // ends at its stated count or at a zero link, whichever comes first.
    void verneed_chain(std::uint64_t off, std::uint64_t count) {
        const char* what = "the needed versions (.gnu.version_r)";
        std::unordered_set<std::uint64_t> seen;
        // One set for the versions of every entry: no two entries share a version in a real
        // file, and tables that do could multiply the list by the number of entries.
        std::unordered_set<std::uint64_t> seen_aux;
        for (std::uint64_t n = 0; n < count; ++n) {
            if (!seen.insert(off).second) bad(std::string(what) + ": the chain of entries loops");
            img_.need(off, 16, what);
            const unsigned cnt = img_.u16(off + 2, what);
            const std::string_view file = strings_.get(img_.u32(off + 4, what), what);
            std::uint64_t aux = off + img_.u32(off + 8, what);
            for (unsigned k = 0; k < cnt; ++k) {
                if (!seen_aux.insert(aux).second) bad(std::string(what) + ": a chain of versions loops or is shared");
                img_.need(aux, 16, what);
                const unsigned flags = img_.u16(aux + 4, what);
                // The top bit is a flag and not part of the index; symbols() masks it the same
                // way, so the two agree.
                const unsigned other = img_.u16(aux + 6, what) & 0x7fff;
                const std::string_view name = strings_.get(img_.u32(aux + 8, what), what);
                // Indexes 0 and 1 mean "local" and "global, unversioned", never a needed version.
                if (other >= 2) needed_index_[other] = out_.needed_versions.size();
                // The map entry above took the list's size before this push, which is the position
                // the new element gets. Versions with an index below 2 are still listed, just not
                // reachable from a symbol.
                out_.needed_versions.push_back({keep(file), keep(name), (flags & VER_FLG_WEAK) != 0});
                const std::uint32_t next = img_.u32(aux + 12, what);
                if (next == 0) break;
                aux += next;
            }
            const std::uint32_t next = img_.u32(off + 12, what);
            if (next == 0) break;
            off += next;
        }
    }

    // Fills the two maps from version index to name and to hash, and lists the names. Hashing
    // here, once for each version, spares symbols() from doing it for each symbol.
    void verdef_chain(std::uint64_t off, std::uint64_t count) {
        const char* what = "the version definitions (.gnu.version_d)";
        std::unordered_set<std::uint64_t> seen;
        for (std::uint64_t n = 0; n < count; ++n) {
            if (!seen.insert(off).second) bad(std::string(what) + ": the chain of entries loops");
            img_.need(off, 20, what);
            const unsigned flags = img_.u16(off + 2, what);
            const unsigned ndx = img_.u16(off + 4, what) & 0x7fff;
            const unsigned cnt = img_.u16(off + 6, what);
            if (cnt > 0) {
                // The first auxiliary entry names the version; the others name its parents.
                const std::uint64_t aux = off + img_.u32(off + 12, what);
                const std::string_view name = strings_.get(img_.u32(aux, what), what);
                // The base entry names the file itself and not a version, so symbols carrying its
                // index are treated as unversioned.
                if (!(flags & VER_FLG_BASE)) {
                    defined_index_[ndx] = name;
                    defined_hash_[ndx] = hash_bytes(name);
                    out_.defined_versions.push_back(keep(name));
                }
            }
            const std::uint32_t next = img_.u32(off + 16, what);
            if (next == 0) break;
            off += next;
        }
    }

    // Sorts each symbol into an import, a definition or neither. Imports are undefined symbols,
    // plus defined ones whose version belongs to another file. Definitions are stored only as hash
    // keys, and their names are not copied, so they cost nothing from the budget.
    void symbols() {
        const bool w = wide();
        // At most two keys a symbol, and the symbol count was checked against the file's size.
        if (want_defs_) out_.definitions.reserve(2 * nsyms_);
        // No version index can equal this start value, as indexes have 15 bits, so the first
        // definition always does the lookup.
        unsigned last_ndx = ~0u;
        bool last_versioned = false;
        std::uint64_t last_hash = 0;
        // Entry 0 is the reserved null symbol.
        for (std::uint64_t i = 1; i < nsyms_; ++i) {
            const std::uint64_t s = symtab_ + i * syment_;
            const std::uint32_t name_index = img_.u32(s, "st_name");
            const unsigned info = img_.u8(s + (w ? 4 : 12), "st_info");
            const unsigned other = img_.u8(s + (w ? 5 : 13), "st_other");
            const unsigned shndx = img_.u16(s + (w ? 6 : 14), "st_shndx");
            const unsigned bind = info >> 4, type = info & 0xf, vis = other & 3;
            if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
            if (type == STT_SECTION || type == STT_FILE) continue;
            // Index 1 means global and unversioned, the right reading when the file has no version
            // table.
            unsigned ndx = 1;
            bool hidden = false;
            if (has_versym_) {
                const unsigned v = img_.u16(versym_ + 2 * i, "a symbol version");
                // A value of 0x8003 gives index 3 with hidden set: version 3 exists, but is not
                // the default for the name.
                ndx = v & 0x7fff;
                hidden = (v & 0x8000) != 0;
            }
            const auto needed = needed_index_.find(ndx);
            // A symbol can have a section here and still carry a version needed from another file:
            // an executable's copy of a library variable. It counts as an import, marked by copy,
            // because the library must still provide it.
            if (shndx == 0 || needed != needed_index_.end()) {
                if (shndx != 0 && vis != STV_DEFAULT && vis != STV_PROTECTED) continue;
                Import imp;
                const std::string_view name = strings_.get(name_index, "a symbol name");
                if (name.empty()) continue;
                imp.name = keep(name);
                if (needed != needed_index_.end()) {
                    const NeededVersion& nv = out_.needed_versions[needed->second];
                    imp.version = keep(nv.version);
                    imp.version_file = keep(nv.file);
                } else if (ndx >= 2) {
                    const auto def = defined_index_.find(ndx);
                    if (def != defined_index_.end()) imp.version = keep(def->second);
                }
                imp.weak = bind == STB_WEAK;
                imp.copy = shndx != 0;
                out_.imports.push_back(std::move(imp));
                continue;
            }
            if (!want_defs_ || (vis != STV_DEFAULT && vis != STV_PROTECTED)) continue;
            const std::string_view name = strings_.get(name_index, "a symbol name");
            if (name.empty()) continue;
            // Most symbols of a library carry one or two versions: the last one is kept at hand.
            if (ndx != last_ndx) {
                const auto def = defined_hash_.find(ndx);
                last_ndx = ndx;
                // An index of 2 or more with no recorded definition falls back to unversioned
                // instead of failing.
                last_versioned = ndx >= 2 && def != defined_hash_.end();
                last_hash = last_versioned ? def->second : 0;
            }
            const std::uint64_t h = hash_bytes(name);
            // Only unversioned definitions get the any key, which lets them satisfy a reference to
            // whatever version. A hidden one gets no key at all.
            if (!last_versioned) {
                if (!hidden) {
                    out_.definitions.push_back(key_plain_of(h));
                    out_.definitions.push_back(key_any_of(h));
                }
                continue;
            }
            // No any key is added here, so a provider that has a name only under version V1 does
            // not satisfy a reference to V2 of it.
            out_.definitions.push_back(key_versioned_of(h, last_hash));
            // An unversioned reference takes the oldest version or the default (non-hidden) one.
            if (ndx == 2 || !hidden) out_.definitions.push_back(key_plain_of(h));
        }
    }
};

}  // namespace

std::uint64_t key_plain(std::string_view name) { return key_plain_of(hash_bytes(name)); }

std::uint64_t key_any(std::string_view name) { return key_any_of(hash_bytes(name)); }

// Must combine the hashes exactly as symbols() does for a definition, or lookups would miss.
std::uint64_t key_versioned(std::string_view name, std::string_view version) {
    return key_versioned_of(hash_bytes(name), hash_bytes(version));
}

// Computes the keys once, so that a reference can be tried against many providers without hashing
// its strings again. The 0 for any is a filler that defines() does not look at when versioned is
// false.
RefKeys keys_of(const Import& ref) {
    const std::uint64_t name = hash_bytes(ref.name);
    if (ref.version.empty()) return {key_plain_of(name), 0, false};
    return {key_versioned_of(name, hash_bytes(ref.version)), key_any_of(name), true};
}

// Needs the provider parsed with want_definitions, which fills and sorts the list; otherwise it is
// empty and the answer is false. A versioned reference is tried first with its exact version, then
// as a name defined without one. Hashes are compared, not names.
bool defines(const ElfInfo& provider, const RefKeys& ref) {
    const auto& d = provider.definitions;
    if (std::binary_search(d.begin(), d.end(), ref.key)) return true;
    return ref.versioned && std::binary_search(d.begin(), d.end(), ref.any);
}

bool defines(const ElfInfo& provider, const Import& ref) { return defines(provider, keys_of(ref)); }

// Tells files that are not ELF at all (not_elf) from ELF files with broken contents (bad, with the
// reason in error). After bad, out may be partly filled. Only Bad is caught; other exceptions,
// such as a failed allocation, pass to the caller.
Status parse(const unsigned char* data, std::size_t size, bool want_definitions, ElfInfo& out,
             std::string& error) {
    // The literal is split because E is a hex digit: in one piece, the escape would swallow it.
    // The size test comes first so that memcmp has four bytes to read.
    if (size < 4 || std::memcmp(data, "\x7f" "ELF", 4) != 0) {
        return Status::not_elf;
    }
    try {
        if (size < 16) bad("the ELF identification is truncated");
        const unsigned cls = data[4], enc = data[5];
        if (cls != 1 && cls != 2) bad("unknown ELF class " + std::to_string(cls));
        if (enc != 1 && enc != 2) bad("unknown ELF data encoding " + std::to_string(enc));
        out.elf_class = cls == 1 ? 32 : 64;
        out.big_endian = enc == 2;
        const bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
        // Swapping depends on whether file and host differ, not on either order alone, so
        // big-endian files are read without swapping on a big-endian host.
        Image img(data, size, out.big_endian != host_big, cls == 2);
        Parser(img, out, want_definitions).run();
        return Status::ok;
    } catch (const Bad& b) {
        error = b.why;
        return Status::bad;
    }
}

namespace {

// Closes the descriptor on every way out of parse_file. Copying is disabled because two owners
// would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

class Mapping {
public:
    Mapping(void* p, std::size_t n) : p_(p), n_(n) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    // A failed mmap returns MAP_FAILED, which is not a null pointer, so that is the value to test
    // for.
    ~Mapping() { if (p_ != MAP_FAILED) ::munmap(p_, n_); }
    bool ok() const { return p_ != MAP_FAILED; }
    const unsigned char* data() const { return static_cast<const unsigned char*>(p_); }

private:
    void* p_;
    std::size_t n_;
};

}  // namespace

// A bad status has two sources: with errnum set, a system call failed and error is untouched; with
// errnum 0, the contents were at fault and error says why.
Status parse_file(const char* path, bool want_definitions, ElfInfo& out, std::string& error,
                  int& errnum) {
    errnum = 0;
    // O_NONBLOCK: a FIFO met on the way must not hang the scan.
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        // Saved before returning, since the destructors that run on the way out make calls that
        // may change errno.
        errnum = errno;
        return Status::bad;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        errnum = errno;
        return Status::bad;
    }
    // Directories, devices and pipes are skipped as not ELF. The size test also rules out empty
    // files, which mmap refuses with an error.
    if (!S_ISREG(st.st_mode) || st.st_size < 4) {
        return Status::not_elf;
    }
    unsigned char magic[4];
    // Looking at four bytes first avoids mapping every file that is not ELF. A read that fails or
    // comes up short also counts as not ELF, and not as an error.
    if (::pread(fd.get(), magic, 4, 0) != 4 || std::memcmp(magic, "\x7f" "ELF", 4) != 0) {
        return Status::not_elf;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    Mapping map(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0), size);
    if (!map.ok()) {
        errnum = errno;
        return Status::bad;
    }
    // The mapping goes away when this returns, which is why the parser copies names out with
    // keep() instead of handing on views.
    return parse(map.data(), size, want_definitions, out, error);
}

}  // namespace lantaris_elf
