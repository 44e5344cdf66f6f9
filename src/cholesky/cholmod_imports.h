// Redirecting libcholmod's calls of functions it imports from other
// libraries (libgomp, the BLAS, LAPACK) to velmora's own, for CHOLMOD alone:
// the slot through which libcholmod calls an import is pointed elsewhere,
// while every other library, a user's code included, keeps calling the
// original. Used while the engine library loads, before any thread can be
// inside CHOLMOD through it.
#pragma once

namespace velmora {

struct CholmodImport {
  const char* name = nullptr;   // the imported symbol, e.g. "dgemm_"
  void* replacement = nullptr;  // what libcholmod calls instead; null: only look
  // Filled in by redirect_cholmod_imports:
  void* original = nullptr;  // the definition libcholmod was bound to
  bool imported = false;     // libcholmod calls it
  bool redirected = false;   // every slot of it now holds `replacement`
};

// Finds each import's slots and original, then points the slots of every
// import with a replacement and an original at the replacement. The original
// is set before its slots change, so a replacement can always forward to it.
// False when libcholmod could not be inspected (then nothing changed).
bool redirect_cholmod_imports(CholmodImport* imports, int count);

// The definition of `name` that libcholmod's own dependencies give (what a
// call from libcholmod would reach), or null.
void* cholmod_dependency_symbol(const char* name);

}  // namespace velmora
