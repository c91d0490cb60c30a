#pragma once
/// R's own public headers, included once with the settings this program needs:
/// no short-name remapping (so `length`, `error` and friends stay free), the
/// C stack and interface-pointer declarations, and prototypes for the entry
/// points that newer R releases export but the installed headers lack. These
/// declarations only give types: nothing links against libR.so, every entry
/// point is reached through the slots of `r_api`.

#define R_NO_REMAP
#ifndef CSTACK_DEFNS
#define CSTACK_DEFNS
#endif
#ifndef R_INTERFACE_PTRS
#define R_INTERFACE_PTRS
#endif

#include <cstdint>
#include <cstdio>

#include <R.h>
#include <Rinternals.h>
#include <Rembedded.h>
#include <Rinterface.h>
#include <R_ext/Parse.h>
#include <R_ext/Rdynload.h>
#include <R_ext/eventloop.h>
#include <R_ext/GraphicsEngine.h>

// A macro in the headers, but looked up by name like every other constant.
#undef R_XLEN_T_MAX

extern "C" {
// Entry points of R 4.5 and later; absent from older libraries, which the
// accessors of `vorrel::object` fall back from.
SEXP R_ParentEnv(SEXP environment);
int ANY_ATTRIB(SEXP object);
SEXP R_mapAttrib(SEXP object, SEXP (*visit)(SEXP tag, SEXP value, void* data), void* data);
SEXP R_ClosureBody(SEXP closure);
SEXP R_ClosureEnv(SEXP closure);
SEXP R_ClosureFormals(SEXP closure);
SEXP R_mkClosure(SEXP formals, SEXP body, SEXP environment);
// Exported by every libR.so but declared only in R's private headers.
void run_Rmainloop(void);
extern int R_ParseError;
extern char R_ParseErrorMsg[256];
extern Rboolean R_Visible;
}
