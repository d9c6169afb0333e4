/* Dropping this process's mappings of the read-only pages of every loaded object (code,
 * constants): they stay in the page cache and are mapped again, unchanged, at their next
 * touch. Writable and relocated pages are never dropped. C, so that the small static
 * executables use it too. */
#ifndef QEL_PLATFORM_READ_ONLY_PAGES_H
#define QEL_PLATFORM_READ_ONLY_PAGES_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

/* An object whose code the loader patches in place has private copies of those pages:
 * dropping them would bring back the unpatched file. */
static inline int qel_has_text_relocations(const struct dl_phdr_info* info) {
  int i;
  for (i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    const ElfW(Dyn)* d;
    if (ph->p_type != PT_DYNAMIC) continue;
    for (d = (const ElfW(Dyn)*)(info->dlpi_addr + ph->p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL) return 1;
      if (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL)) return 1;
    }
  }
  return 0;
}

/* Runs under the loader's lock, so no object is mapped or unmapped meanwhile. */
static inline int qel_drop_object_read_only(struct dl_phdr_info* info, size_t size, void* vdso) {
  const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  int i;
  (void)size;
  for (i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_addr + info->dlpi_phdr[i].p_vaddr == (uintptr_t)vdso)
      return 0;
  if (qel_has_text_relocations(info)) return 0;
  for (i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    uintptr_t from, to;
    /* Relocated read-only data sits in a writable segment (made read-only after the
     * relocation), so it is never among these. */
    if (ph->p_type != PT_LOAD || (ph->p_flags & PF_W)) continue;
    from = info->dlpi_addr + ph->p_vaddr;
    to = from + ph->p_memsz;
    /* Whole pages inside the segment only: a page shared with a neighbour stays. */
    from = (from + page - 1) & ~(page - 1);
    to &= ~(page - 1);
    if (to > from) (void)madvise((void*)from, to - from, MADV_DONTNEED);
  }
  return 0;
}

static inline void qel_drop_read_only_pages(void) {
  (void)dl_iterate_phdr(qel_drop_object_read_only, (void*)getauxval(AT_SYSINFO_EHDR));
}

#endif
