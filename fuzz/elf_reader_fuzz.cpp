// libFuzzer target for the ELF reader's core: any byte string must give a result or a clean
// error, never a read outside the input, a crash or an unbounded allocation.
#include "../native/elf/reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    lantaris_elf::ElfInfo info;
    std::string error;
    if (lantaris_elf::parse(data, size, true, info, error) == lantaris_elf::Status::ok) {
        // The lookups run over whatever the parser kept.
        for (const auto& imp : info.imports) {
            (void)lantaris_elf::defines(info, imp);
        }
    }
    return 0;
}
