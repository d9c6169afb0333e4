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
#include <fcntl.h>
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

/* Calls `fn` with each whole-page range of an object's read-only segments; the vDSO and
 * objects patched at load are left alone. Runs under the loader's lock, so no object is
 * mapped or unmapped meanwhile. */
static inline void qel_each_read_only_range(struct dl_phdr_info* info, const void* vdso, uintptr_t page,
                                            void (*fn)(uintptr_t from, uintptr_t to, void* arg), void* arg) {
  int i;
  for (i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_addr + info->dlpi_phdr[i].p_vaddr == (uintptr_t)vdso)
      return;
  if (qel_has_text_relocations(info)) return;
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
    if (to > from) fn(from, to, arg);
  }
}

static inline void qel_drop_range(uintptr_t from, uintptr_t to, void* arg) {
  (void)arg;
  (void)madvise((void*)from, to - from, MADV_DONTNEED);
}

static inline int qel_drop_object_read_only(struct dl_phdr_info* info, size_t size, void* vdso) {
  (void)size;
  qel_each_read_only_range(info, vdso, (uintptr_t)sysconf(_SC_PAGESIZE), qel_drop_range, NULL);
  return 0;
}

static inline void qel_drop_read_only_pages(void) {
  (void)dl_iterate_phdr(qel_drop_object_read_only, (void*)getauxval(AT_SYSINFO_EHDR));
}

/* A fault on a file's pages maps every page of its 64 KB window that the page cache
 * holds, within the faulting mapping (the kernel's fault-around). Code that an idle
 * process runs a page of here and there so keeps whole windows resident.
 * A window found resident is first cut into mappings of one page each (every other
 * page advised as read at random: neighbours that differ are not merged), and dropped:
 * what comes back is what is touched, page by page. Once that has settled, the window's
 * pages are joined again into runs of pages that came back and runs that did not, each
 * run a mapping of its own, so that a touch maps its own run only. A mapping costs the
 * kernel about 200 bytes: at most QEL_CUT_MAX_WINDOWS windows are ever cut. */
#define QEL_FAULT_WINDOW ((uintptr_t)65536)
#define QEL_CUT_MAX_WINDOWS 256

struct qel_cut_window {
  uintptr_t from, to; /* whole pages inside one window and one segment */
  long cut_at;        /* seconds of the monotonic clock */
  int joined;
};

struct qel_cut_state {
  int pagemap;
  uintptr_t page;
  void* vdso;
  struct qel_cut_window* done;
  int* ndone;
  long now, settle;
  int cut; /* windows cut by this call */
};

static inline int qel_window_is_cut(const struct qel_cut_state* st, uintptr_t from) {
  int i;
  for (i = 0; i < *st->ndone; ++i)
    if (st->done[i].from == from) return 1;
  return 0;
}

/* Cuts the windows of [from, to) that have a page mapped, and drops their pages. */
static inline void qel_cut_range(struct qel_cut_state* st, uintptr_t from, uintptr_t to) {
  enum { kChunk = 512 }; /* a multiple of the window's pages */
  uint64_t e[kChunk];
  uintptr_t base, w, p;
  for (base = from; base < to && *st->ndone < QEL_CUT_MAX_WINDOWS;) {
    uintptr_t end = (base & ~(QEL_FAULT_WINDOW - 1)) + kChunk * st->page;
    size_t n;
    if (end > to) end = to;
    n = (size_t)((end - base) / st->page);
    if (pread(st->pagemap, e, n * sizeof e[0], (off_t)(base / st->page * sizeof e[0])) != (ssize_t)(n * sizeof e[0]))
      return;
    for (w = base; w < end && *st->ndone < QEL_CUT_MAX_WINDOWS;) {
      uintptr_t next = (w & ~(QEL_FAULT_WINDOW - 1)) + QEL_FAULT_WINDOW;
      uintptr_t stop = next < end ? next : end;
      int mapped = 0;
      for (p = w; p < stop && !mapped; p += st->page) mapped = (int)(e[(p - base) / st->page] >> 63);
      if (mapped && !qel_window_is_cut(st, w)) {
        struct qel_cut_window* c = &st->done[(*st->ndone)++];
        /* Odd pages by address, so that a neighbouring window, cut or not, keeps the cut. */
        for (p = w; p < stop; p += st->page)
          if ((p / st->page) & 1) (void)madvise((void*)p, st->page, MADV_RANDOM);
        (void)madvise((void*)w, stop - w, MADV_DONTNEED);
        c->from = w;
        c->to = stop;
        c->cut_at = st->now;
        c->joined = 0;
        ++st->cut;
      }
      w = stop;
    }
    base = end;
  }
}

/* Joins a cut window's pages into runs of mapped and of unmapped pages, the runs'
 * advice alternating. The fault-around never crosses the window's edges, so a run may
 * merge with whatever lies beyond them. */
static inline void qel_join_window(const struct qel_cut_state* st, struct qel_cut_window* c) {
  uint64_t e[QEL_FAULT_WINDOW / 4096];
  size_t n = (size_t)((c->to - c->from) / st->page), i, run = 0;
  int flip = 0;
  if (n > sizeof e / sizeof e[0]) return;
  if (pread(st->pagemap, e, n * sizeof e[0], (off_t)(c->from / st->page * sizeof e[0])) != (ssize_t)(n * sizeof e[0]))
    return;
  for (i = 1; i <= n; ++i) {
    if (i < n && (e[i] >> 63) == (e[run] >> 63)) continue;
    (void)madvise((void*)(c->from + run * st->page), (i - run) * st->page, flip ? MADV_RANDOM : MADV_NORMAL);
    flip = !flip;
    run = i;
  }
  c->joined = 1;
}

static inline void qel_cut_range_of(uintptr_t from, uintptr_t to, void* arg) {
  qel_cut_range((struct qel_cut_state*)arg, from, to);
}

static inline int qel_cut_object_windows(struct dl_phdr_info* info, size_t size, void* arg) {
  struct qel_cut_state* st = (struct qel_cut_state*)arg;
  (void)size;
  qel_each_read_only_range(info, st->vdso, st->page, qel_cut_range_of, st);
  return 0;
}

struct qel_join_args {
  struct qel_cut_state* st;
  long dropped_at;
};

/* Runs under the loader's lock, for the first object only. */
static inline int qel_join_settled(struct dl_phdr_info* info, size_t size, void* arg) {
  struct qel_join_args* a = (struct qel_join_args*)arg;
  struct qel_cut_state* st = a->st;
  long since;
  int i;
  (void)info;
  (void)size;
  for (i = 0; i < *st->ndone; ++i) {
    if (st->done[i].joined) continue;
    since = st->done[i].cut_at > a->dropped_at ? st->done[i].cut_at : a->dropped_at;
    if (st->now - since >= st->settle) qel_join_window(st, &st->done[i]);
  }
  return 1;
}

/* First joins the windows whose pages have had `settle` seconds to come back since
 * they were cut and since every read-only page was last dropped (`dropped_at`), then
 * cuts the windows of read-only pages that have come back since they were dropped and
 * were never cut. Times are seconds of the monotonic clock. The number of windows cut.
 * One caller at a time: the windows cut so far are this function's own. */
static inline int qel_cut_resident_windows(long now, long settle, long dropped_at) {
  static struct qel_cut_window done[QEL_CUT_MAX_WINDOWS];
  static int ndone = 0;
  struct qel_cut_state st;
  struct qel_join_args join;
  st.pagemap = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (st.pagemap < 0) return 0;
  st.page = (uintptr_t)sysconf(_SC_PAGESIZE);
  st.vdso = (void*)getauxval(AT_SYSINFO_EHDR);
  st.done = done;
  st.ndone = &ndone;
  st.now = now;
  st.settle = settle;
  st.cut = 0;
  join.st = &st;
  join.dropped_at = dropped_at;
  (void)dl_iterate_phdr(qel_join_settled, &join);
  if (ndone < QEL_CUT_MAX_WINDOWS) (void)dl_iterate_phdr(qel_cut_object_windows, &st);
  close(st.pagemap);
  return st.cut;
}

#endif
