/*
 * Reads the function symbols of an ELF file and finds the function that holds a given address.
 * FromFile maps the file, copies names into one string and symbols, shifted by the load bias, into
 * a vector, then sorts it by start; Lookup's binary search depends on that order. ForThisProcess
 * supplies the path and bias of the running executable. The table holds copies and does not refer
 * to the mapping. Addresses that no stored symbol holds go to dladdr.
 */
#include "pkg/mhttp/symbol_table.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/cleanup/cleanup.h"

namespace spedra::mhttp {
namespace {

// The demangled form of a C++ name; other names as they are.
std::string Readable(const char* name) {
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A name that is not mangled, such as "main", gives a non-zero status and is returned unchanged.
  if (status != 0 || plain == nullptr) return name;
  std::string out(plain);
  std::free(plain);  // NOLINT(cppcoreguidelines-no-malloc): the demangler's own buffer
  return out;
}

int FirstObject(dl_phdr_info* info, size_t /*size*/, void* data) {
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;  // the first object is the executable
}

}  // namespace

merrors::Result<SymbolTable> SymbolTable::ForThisProcess() {
  // The bias stays 0 for an executable loaded at its link-time addresses. With a bias of
  // 0x555555554000, a symbol at 0x1200 is stored as 0x555555555200.
  uintptr_t bias = 0;
  dl_iterate_phdr(&FirstObject, &bias);
  return FromFile("/proc/self/exe", bias);
}

merrors::Result<SymbolTable> SymbolTable::FromFile(const std::string& path, uintptr_t bias) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return merrors::Fail(merrors::Error::Os("open", path, errno));
  cleanup::Cleanup close_fd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return merrors::Fail(merrors::Error::Os("stat", path, errno));
  const auto file_size = static_cast<size_t>(st.st_size);
  // Must come before the header is copied, which would otherwise read past a short file. It also
  // catches an empty file, which mmap would refuse.
  if (file_size < sizeof(Elf64_Ehdr)) return merrors::Failf("{}: not an ELF file", path);
  void* map = ::mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return merrors::Fail(merrors::Error::Os("mmap", path, errno));
  cleanup::Cleanup unmap([map, file_size] { ::munmap(map, file_size); });
  const auto* base = static_cast<const unsigned char*>(map);

  Elf64_Ehdr eh;
  std::memcpy(&eh, base, sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) {
    return merrors::Failf("{}: not a 64-bit ELF file", path);
  }
  // Every offset and count below comes from the file: checked against its
  // size before use.
  auto fits = [file_size](uint64_t offset, uint64_t len) { return offset <= file_size && len <= file_size - offset; };
  // fits subtracts instead of adding, because offset + len could wrap: in a 1000-byte file, offset
  // 100 with a length of 2^64 - 50 would add up to 50 and pass. The entry size must match because
  // the headers are copied as an array of Elf64_Shdr.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) {
    return merrors::Failf("{}: bad section headers", path);
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  // Copied rather than read in place, since the file's offset need not be aligned for the struct.
  if (!sections.empty()) std::memcpy(sections.data(), base + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));

  auto pick = [&](uint32_t type) -> const Elf64_Shdr* {
    for (const auto& s : sections) {
      // sh_link is the index of the string table that goes with the symbols; checking it here
      // makes the later sections[symtab->sh_link] valid.
      if (s.sh_type == type && s.sh_entsize == sizeof(Elf64_Sym) && s.sh_link < sections.size()) return &s;
    }
    return nullptr;
  };
  const Elf64_Shdr* symtab = pick(SHT_SYMTAB);
  if (symtab == nullptr) symtab = pick(SHT_DYNSYM);
  SymbolTable table;
  // A file without usable symbols gives an empty table, not an error, and Lookup then relies on
  // dladdr alone.
  if (symtab == nullptr || !fits(symtab->sh_offset, symtab->sh_size)) return table;
  const Elf64_Shdr& strtab = sections[symtab->sh_link];
  if (!fits(strtab.sh_offset, strtab.sh_size)) return table;
  const char* strings = reinterpret_cast<const char*>(base + strtab.sh_offset);

  const size_t count = symtab->sh_size / sizeof(Elf64_Sym);
  for (size_t i = 0; i < count; ++i) {
    Elf64_Sym sym;
    std::memcpy(&sym, base + symtab->sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
    const unsigned type = ELF64_ST_TYPE(sym.st_info);
    // Undefined symbols are imports whose code lies in another object, so they have no place here.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
    if (sym.st_name >= strtab.sh_size) continue;
    const char* name = strings + sym.st_name;
    const size_t len = strnlen(name, strtab.sh_size - sym.st_name);
    if (len == 0 || len == strtab.sh_size - sym.st_name) continue;  // empty, or no end inside the table
    // The name's offset is the length of names_ before the append, so this line has to come first.
    table.symbols_.push_back(Symbol{static_cast<uintptr_t>(sym.st_value) + bias, static_cast<uintptr_t>(sym.st_size),
                                    static_cast<uint32_t>(table.names_.size())});
    table.names_.append(name, len + 1);
  }
  std::sort(table.symbols_.begin(), table.symbols_.end(),
            [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  return table;
}

std::optional<std::string> SymbolTable::Lookup(uintptr_t address) const {
  // Finds the first start above the address, so the entry before it has the nearest start at or
  // below. With symbols at 0x100 (size 0x20) and 0x200, address 0x110 lies in the first; 0x130 is
  // past its end and goes on to dladdr.
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                [](uintptr_t a, const Symbol& s) { return a < s.start; });
  if (after != symbols_.begin()) {
    // Of the symbols at the nearest start below, a sized one that holds it.
    auto it = std::prev(after);
    const uintptr_t start = it->start;
    // Several symbols may share one start, so the walk goes back through them until one holds the
    // address. The check against begin() comes before the decrement, which keeps the iterator in
    // range.
    for (; it->start == start; --it) {
      const bool holds = it->size > 0 ? address - start < it->size : after == symbols_.end() || address < after->start;
      if (holds) return Readable(names_.c_str() + it->name);
      if (it == symbols_.begin()) break;
    }
  }
  Dl_info info{};
  // dladdr can succeed with a null dli_sname when the address is in a loaded object but no symbol
  // matches it, hence both tests.
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
    return Readable(info.dli_sname);
  }
  return std::nullopt;
}

}  // namespace spedra::mhttp
