#include "cholesky/cholmod_imports.h"

#include <cholmod.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace velmora {
namespace {

// libcholmod, opened again by the address of one of its functions (the
// wheel bundles it under another file name), or null.
void* open_cholmod() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&cholmod_start), &info) || !info.dli_fname) return nullptr;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr unsigned kGlobDat = R_AARCH64_GLOB_DAT;
#endif

#if defined(__x86_64__) || defined(__aarch64__)

// The part of an object's dynamic section needed to find the slot through
// which it calls a symbol. glibc stores these addresses relocated; an
// address below the load base is an unrelocated offset.
struct DynamicTables {
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};  // PLT relocations, others
  size_t sizes[2] = {0, 0};
  bool plt_is_rela = true;
};

DynamicTables read_dynamic(const link_map* object) {
  DynamicTables t;
  const auto at = [object](ElfW(Addr) p) { return p < object->l_addr ? p + object->l_addr : p; };
  for (const ElfW(Dyn)* d = object->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: t.symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: t.names = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      case DT_JMPREL: t.tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: t.sizes[0] = d->d_un.d_val; break;
      case DT_RELA: t.tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: t.sizes[1] = d->d_un.d_val; break;
      case DT_PLTREL: t.plt_is_rela = d->d_un.d_val == DT_RELA; break;
      default: break;
    }
  }
  return t;
}

// The object's read-only-after-relocation range, found by its load base.
struct Relro {
  ElfW(Addr) base = 0;
  uintptr_t begin = 0, end = 0;
};

int find_relro(dl_phdr_info* info, size_t, void* data) {
  auto* relro = static_cast<Relro*>(data);
  if (info->dlpi_addr != relro->base) return 0;
  for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
    const ElfW(Phdr)& h = info->dlpi_phdr[k];
    if (h.p_type == PT_GNU_RELRO) {
      relro->begin = info->dlpi_addr + h.p_vaddr;
      relro->end = relro->begin + h.p_memsz;
    }
  }
  return 1;
}

// Stores `target` in the slot. A slot in the RELRO range (an object linked
// with -z now) is made writable for the store and read-only again.
bool store_slot(void** slot, void* target, const Relro& relro) {
  const auto address = reinterpret_cast<uintptr_t>(slot);
  const bool read_only = address >= relro.begin && address < relro.end;
  const auto page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
  if (read_only && mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(slot, target, __ATOMIC_RELEASE);
  if (read_only) mprotect(page, page_size, PROT_READ);
  return true;
}

constexpr int kMaxSlots = 4;  // per import: its PLT slot and any GOT entries

bool redirect(void* cholmod, CholmodImport* imports, int count) {
  link_map* object = nullptr;
  if (dlinfo(cholmod, RTLD_DI_LINKMAP, &object) != 0 || !object) return false;
  const DynamicTables t = read_dynamic(object);
  if (!t.symbols || !t.names || !t.plt_is_rela) return false;
  Relro relro;
  relro.base = object->l_addr;
  dl_iterate_phdr(find_relro, &relro);

  for (int i = 0; i < count; ++i) {
    CholmodImport& import = imports[i];
    void** slots[kMaxSlots] = {};
    int found = 0;
    for (int table = 0; table < 2; ++table) {
      const size_t entries = t.sizes[table] / sizeof(ElfW(Rela));
      for (size_t k = 0; k < entries && found < kMaxSlots; ++k) {
        const ElfW(Rela)& r = t.tables[table][k];
        const auto type = static_cast<unsigned>(ELF64_R_TYPE(r.r_info));
        if (type != kJumpSlot && type != kGlobDat) continue;
        const ElfW(Sym)& symbol = t.symbols[ELF64_R_SYM(r.r_info)];
        if (std::strcmp(t.names + symbol.st_name, import.name) == 0) {
          slots[found++] = reinterpret_cast<void**>(object->l_addr + r.r_offset);
        }
      }
    }
    import.imported = found > 0;
    import.original = dlsym(cholmod, import.name);
    if (!import.imported || !import.replacement || !import.original) continue;
    bool all = true;
    for (int k = 0; k < found; ++k) all = store_slot(slots[k], import.replacement, relro) && all;
    import.redirected = all;
  }
  return true;
}

#else

bool redirect(void*, CholmodImport*, int) { return false; }

#endif

}  // namespace

bool redirect_cholmod_imports(CholmodImport* imports, int count) {
  void* cholmod = open_cholmod();
  if (!cholmod) return false;
  const bool done = redirect(cholmod, imports, count);
  // libcholmod stays loaded (the engine links it); drop only our reference.
  dlclose(cholmod);
  return done;
}

void* cholmod_dependency_symbol(const char* name) {
  void* cholmod = open_cholmod();
  if (!cholmod) return nullptr;
  void* symbol = dlsym(cholmod, name);
  dlclose(cholmod);
  return symbol;
}

}  // namespace velmora
