// The ELF reader's core: plain C++ with no interpreter in sight, so that the fuzz target links it
// as it is. It reads only the tables a dependency check needs: the interpreter, the dynamic
// section, the dynamic symbols and their versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lantaris_elf {

struct Import {
    std::string name;
    std::string version;       // empty when the reference carries no version
    std::string version_file;  // the library the version is required from (its DT_NEEDED name)
    bool weak = false;
    // Defined in this file by a copy relocation: the data lives here, but the symbol is still
    // required from the library named by its version.
    bool copy = false;
};

struct NeededVersion {
    std::string file;
    std::string version;
    bool weak = false;  // VER_FLG_WEAK: the loader only warns when it is missing
};

struct ElfInfo {
    int elf_class = 0;  // 32 or 64
    bool big_endian = false;
    unsigned machine = 0;
    unsigned type = 0;
    bool has_dynamic = false;
    bool has_interp = false;
    std::string interp;
    std::string soname;
    std::vector<std::string> needed;
    bool has_rpath = false;
    bool has_runpath = false;
    std::string rpath;
    std::string runpath;
    std::vector<Import> imports;
    std::vector<NeededVersion> needed_versions;
    std::vector<std::string> defined_versions;  // the base version (the file's own name) left out
    bool has_versym = false;
    // Sorted lookup keys of what this file defines (see key_* below); filled only on request.
    std::vector<std::uint64_t> definitions;
};

enum class Status { ok, not_elf, bad };

// Reads the ELF image data[0, size). Never reads outside it; allocation is bounded by the size.
// Status::not_elf when the magic bytes are not there; Status::bad with `error` set otherwise.
Status parse(const unsigned char* data, std::size_t size, bool want_definitions, ElfInfo& out,
             std::string& error);

// Opens, maps and parses the file at `path`. On a system error returns Status::bad with
// `errnum` set (0 for a format error). A file that is not a regular file is not an ELF file.
Status parse_file(const char* path, bool want_definitions, ElfInfo& out, std::string& error,
                  int& errnum);

// Lookup keys. A reference NAME without a version binds to a definition that has key_plain(NAME);
// a reference NAME@VERSION binds to key_versioned(NAME, VERSION) or to key_any(NAME), which
// unversioned definitions carry (the loader accepts those for any version).
std::uint64_t key_plain(std::string_view name);
std::uint64_t key_versioned(std::string_view name, std::string_view version);
std::uint64_t key_any(std::string_view name);

// The keys a reference binds through, made once for a search through many providers.
struct RefKeys {
    std::uint64_t key = 0;  // key_plain, or key_versioned for a versioned reference
    std::uint64_t any = 0;  // key_any for a versioned reference; unused otherwise
    bool versioned = false;
};
RefKeys keys_of(const Import& ref);

// Whether `provider` defines what `ref` asks for.
bool defines(const ElfInfo& provider, const RefKeys& ref);
bool defines(const ElfInfo& provider, const Import& ref);

}  // namespace lantaris_elf
