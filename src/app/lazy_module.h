/* A module the executable carries inside itself and loads at the first call of any of
 * its functions (cmake/lazy_module.cmake writes each module's trampolines, its bytes and
 * this description of it). C, as the generated trampolines are. */
#ifndef QEL_APP_LAZY_MODULE_H
#define QEL_APP_LAZY_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

struct qel_lazy_module {
  const char* name;         /* its file name, as the process's maps show it */
  const char* what;         /* how errors name it: "the QUIC module" */
  const char* tag;          /* the tag of the line written when it cannot be had */
  void** slots;             /* one per function, filled once it is loaded */
  const char* const* names; /* the symbol each slot is filled from */
  unsigned count;
  const unsigned char* image; /* the module's bytes, in a section of their own; NULL for
                                 a system library, opened by its name */
  const unsigned char* image_end;
};

/* Loads the module once: NULL once it is loaded, else why it could not be (the same
 * text to every later call). */
const char* qel_lazy_load(const struct qel_lazy_module* m);

/* The first call of a function before the module was loaded: its address, or, when the
 * module cannot be had, "<tag>: <why>" on standard error and an abort. */
void* qel_lazy_resolve(const struct qel_lazy_module* m, unsigned index);

#ifdef QEL_LAZY_QUIC
extern const struct qel_lazy_module qel_lazy_quic_module;
#endif
#ifdef QEL_LAZY_OSSL
extern const struct qel_lazy_module qel_lazy_ossl_module;
#endif

#ifdef __cplusplus
}
#endif

#endif
