#include "cholesky/openmp_regions.h"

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

using Region = void (*)(void*);
using Parallel = void (*)(Region, void*, unsigned, unsigned);
using TeamSize = int (*)();

// libgomp's own entry points, looked up through CHOLMOD's dependencies.
Parallel libgomp_parallel = nullptr;
TeamSize libgomp_team_size = nullptr;

// What libcholmod calls in place of GOMP_parallel. GCC outlines each region
// of `#pragma omp parallel for` into `fn`, which divides the loop by
// omp_get_num_threads() and omp_get_thread_num(): outside any team they are
// 1 and 0, so `fn` runs every iteration, exactly as a team of one would.
// Inside a caller's own team of several threads they are not, and only
// libgomp can give the region a team of its own.
void run_region(Region fn, void* data, unsigned num_threads, unsigned flags) {
  if (libgomp_team_size() != 1) {
    libgomp_parallel(fn, data, num_threads, flags);
    return;
  }
  fn(data);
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

// Points the slot at run_region. A slot in the RELRO range (an object
// linked with -z now) is made writable for the store and read-only again.
bool redirect_slot(void** slot, const Relro& relro) {
  const auto address = reinterpret_cast<uintptr_t>(slot);
  const bool read_only = address >= relro.begin && address < relro.end;
  const auto page_size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
  if (read_only && mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return false;
  __atomic_store_n(slot, reinterpret_cast<void*>(&run_region), __ATOMIC_RELEASE);
  if (read_only) mprotect(page, page_size, PROT_READ);
  return true;
}

CholmodRegions redirect_regions() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&cholmod_start), &info) || !info.dli_fname) {
    return CholmodRegions::kLibgomp;
  }
  void* cholmod = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!cholmod) return CholmodRegions::kLibgomp;
  link_map* object = nullptr;
  if (dlinfo(cholmod, RTLD_DI_LINKMAP, &object) != 0 || !object) {
    dlclose(cholmod);
    return CholmodRegions::kLibgomp;
  }
  const DynamicTables t = read_dynamic(object);
  Relro relro;
  relro.base = object->l_addr;
  dl_iterate_phdr(find_relro, &relro);

  void** slots[4] = {};
  int found = 0;
  if (t.symbols && t.names && t.plt_is_rela) {
    for (int table = 0; table < 2; ++table) {
      const size_t count = t.sizes[table] / sizeof(ElfW(Rela));
      for (size_t k = 0; k < count && found < 4; ++k) {
        const ElfW(Rela)& r = t.tables[table][k];
        const auto type = static_cast<unsigned>(ELF64_R_TYPE(r.r_info));
        if (type != kJumpSlot && type != kGlobDat) continue;
        const ElfW(Sym)& symbol = t.symbols[ELF64_R_SYM(r.r_info)];
        if (std::strcmp(t.names + symbol.st_name, "GOMP_parallel") == 0) {
          slots[found++] = reinterpret_cast<void**>(object->l_addr + r.r_offset);
        }
      }
    }
  }
  CholmodRegions result = found == 0 ? CholmodRegions::kNoOpenmp : CholmodRegions::kLibgomp;
  if (found > 0) {
    libgomp_parallel = reinterpret_cast<Parallel>(dlsym(cholmod, "GOMP_parallel"));
    libgomp_team_size = reinterpret_cast<TeamSize>(dlsym(cholmod, "omp_get_num_threads"));
    if (libgomp_parallel && libgomp_team_size) {
      bool all = true;
      for (int k = 0; k < found; ++k) all = redirect_slot(slots[k], relro) && all;
      if (all) result = CholmodRegions::kInline;
    }
  }
  dlclose(cholmod);
  return result;
}

#else

CholmodRegions redirect_regions() { return CholmodRegions::kLibgomp; }

#endif

// Done while the engine library loads, before any thread can be inside
// CHOLMOD through it.
const CholmodRegions regions_at_load = redirect_regions();

}  // namespace

CholmodRegions cholmod_regions() { return regions_at_load; }

const char* cholmod_regions_text(CholmodRegions regions) {
  switch (regions) {
    case CholmodRegions::kInline: return "run on the calling thread";
    case CholmodRegions::kNoOpenmp: return "none (CHOLMOD built without OpenMP)";
    case CholmodRegions::kLibgomp: return "left to libgomp";
  }
  return "unknown";
}

}  // namespace velmora
