/*
 * Holds each symbol name in one place, so that declaring, loading and reading it cannot drift
 * apart. r_api.hpp expands the lists to declare slots and accessors, and r_api.cpp expands them
 * again to look the names up by their spelling. The constants pass X a type and a name, the other
 * lists a name alone, so the macro handed in must take matching arguments. A new function or
 * mutable global also needs a declaration in r_headers.hpp, because its slot type is
 * `decltype(&::name)`, and a changed list needs its count in r_api.cpp updated.
 */
#pragma once
/// The names of the R entry points that `r_api` resolves, one X-macro list per
/// group and in table order. Loading walks these lists; so do the generated
/// slots, wrappers and presence tests.

// clang-format off
#define TARVICK_R_FUNCTIONS(X) \
  X(R_NewEnv) X(R_ParentEnv) X(Rf_initialize_R) X(run_Rmainloop) X(setup_Rmainloop) X(R_HomeDir) \
  X(R_ProcessEvents) X(R_removeVarFromFrame) X(R_getEmbeddingDllInfo) X(R_registerRoutines) \
  X(R_GetCCallable) X(vmaxget) X(vmaxset) X(R_BindingIsActive) X(R_CheckStack) X(R_CheckStack2) \
  X(R_CheckUserInterrupt) X(R_ExternalPtrAddr) X(R_ExternalPtrProtected) X(R_ExternalPtrTag) \
  X(R_MakeExternalPtr) X(R_MakeWeakRefC) X(R_WeakRefKey) X(R_WeakRefValue) X(R_RunWeakRefFinalizer) \
  X(R_IsNA) X(R_IsNaN) X(R_finite) X(R_IsNamespaceEnv) X(R_IsPackageEnv) X(R_NamespaceEnvSpec) \
  X(R_PackageEnvName) X(R_ParseVector) X(R_PreserveObject) X(R_ToplevelExec) X(R_ExecWithCleanup) \
  X(R_withCallingErrorHandler) X(R_altrep_data1) X(R_altrep_data2) X(R_curErrorBuf) X(R_do_slot) \
  X(R_lsInternal) X(R_lsInternal3) X(Rf_GetOption1) X(Rf_ScalarInteger) X(Rf_ScalarLogical) \
  X(Rf_ScalarReal) X(Rf_ScalarString) X(Rf_allocVector) X(Rf_asInteger) X(Rf_coerceVector) \
  X(Rf_cons) X(Rf_defineVar) X(Rf_eval) X(Rf_findVar) X(Rf_findVarInFrame) X(Rf_getAttrib) \
  X(Rf_duplicate) X(Rf_shallow_duplicate) X(SHALLOW_DUPLICATE_ATTRIB) X(Rf_inherits) X(Rf_install) \
  X(Rf_isFunction) X(Rf_isInteger) X(Rf_isObject) X(Rf_isS4) X(Rf_isMatrix) X(Rf_isNumeric) \
  X(Rf_isString) X(Rf_isVector) X(Rf_lang1) X(Rf_lang2) X(Rf_lang3) X(Rf_lang4) X(Rf_lcons) \
  X(Rf_mkCharLenCE) X(Rf_mkString) X(Rf_onintr) X(Rf_protect) X(Rf_setAttrib) X(Rf_setVar) \
  X(Rf_translateCharUTF8) X(Rf_type2char) X(Rf_unprotect) X(Rf_xlength) X(ALTREP) X(ALTREP_CLASS) \
  X(ATTRIB) X(ANY_ATTRIB) X(R_mapAttrib) X(CADDDR) X(CADDR) X(CADR) X(CAR) X(CDDDR) X(CDDR) X(CDR) \
  X(COMPLEX_ELT) X(DATAPTR) X(DATAPTR_RO) X(ENCLOS) X(FORMALS) X(INTEGER) X(INTEGER_ELT) X(LOGICAL) \
  X(LOGICAL_ELT) X(PRCODE) X(PRENV) X(PRINTNAME) X(PRVALUE) X(RAW) X(RAW_ELT) X(RDEBUG) X(SET_RDEBUG) \
  X(REAL) X(REAL_ELT) X(R_CHAR) X(SETCAR) X(SETCDR) X(SET_PRVALUE) X(SET_STRING_ELT) \
  X(SET_LOGICAL_ELT) X(SET_INTEGER_ELT) X(SET_REAL_ELT) X(SET_COMPLEX_ELT) X(SET_TAG) X(SET_TYPEOF) \
  X(SET_VECTOR_ELT) X(STRING_ELT) X(TAG) X(TYPEOF) X(VECTOR_ELT) X(R_GE_getVersion) \
  X(GEcurrentDevice) X(GEinitDisplayList) X(R_LockEnvironment) X(R_EnvironmentIsLocked) X(CLOENV) \
  X(SET_CLOENV) X(BODY) X(SET_BODY) X(SET_FORMALS) X(Rf_allocSExp) X(R_ClosureBody) X(R_ClosureEnv) \
  X(R_ClosureExpr) X(R_ClosureFormals) X(R_mkClosure) X(Rf_PrintValue) X(R_PromiseExpr) \
  X(R_BytecodeExpr) X(Rf_installChar) X(R_compute_identical) X(R_existsVarInFrame) \
  X(R_ActiveBindingFunction) X(R_LockBinding) X(R_unLockBinding) X(R_BindingIsLocked) \
  X(R_checkActivity) X(R_runHandlers)

// Kept apart because these take a format string. Their slots sit in `FunctionSlots` beside the
// others, but the generic forwarding wrapper is not generated for them; r_api.cpp defines wrappers
// by hand that pass a fixed "%s". Moving a name to the list above would also generate a forwarding
// template, through which a caller's text could arrive as the format.
#define TARVICK_R_VARIADIC_FUNCTIONS(X) X(Rf_error) X(Rf_errorcall) X(Rprintf)

// The slots for these hold addresses, so a read sees R's current value and an assignment such as
// `r_api::R_Visible() = ...` changes R's own variable. The accessors are called with parentheses,
// unlike the constants, and dereference the slot without a test, so a symbol must have been found
// before its accessor is used. The ptr_R_ entries are themselves pointer variables: assigning
// through the accessor installs a callback in R.
#define TARVICK_R_MUTABLE_GLOBALS(X) \
  X(R_Interactive) X(R_interrupts_pending) X(R_interrupts_suspended) X(R_SignalHandlers) \
  X(R_ParseError) X(R_ParseErrorMsg) X(R_DirtyImage) X(R_CStackLimit) X(R_Srcref) X(R_Visible) \
  X(R_running_as_main_program) X(R_InputHandlers) X(R_Consolefile) X(R_Outputfile) X(R_wait_usec) \
  X(R_PolledEvents) X(ptr_R_WriteConsole) X(ptr_R_WriteConsoleEx) X(ptr_R_ReadConsole) \
  X(ptr_R_ShowMessage) X(ptr_R_Busy) X(ptr_R_Suicide) X(ptr_R_CleanUp)

/// Constants with their value types.
#define TARVICK_R_CONSTANT_GLOBALS(X) \
  X(double, R_NaN) X(double, R_PosInf) X(double, R_NegInf) X(double, R_NaReal) X(int, R_NaInt) \
  X(SEXP, R_GlobalEnv) X(SEXP, R_EmptyEnv) X(SEXP, R_BaseEnv) X(SEXP, R_BaseNamespace) \
  X(SEXP, R_NamespaceRegistry) X(SEXP, R_NilValue) X(SEXP, R_UnboundValue) X(SEXP, R_MissingArg) \
  X(SEXP, R_InBCInterpreter) X(SEXP, R_CurrentExpression) X(SEXP, R_RestartToken) \
  X(SEXP, R_AsCharacterSymbol) X(SEXP, R_AtsignSymbol) X(SEXP, R_BaseSymbol) X(SEXP, R_BraceSymbol) \
  X(SEXP, R_Bracket2Symbol) X(SEXP, R_BracketSymbol) X(SEXP, R_ClassSymbol) X(SEXP, R_DeviceSymbol) \
  X(SEXP, R_DimNamesSymbol) X(SEXP, R_DimSymbol) X(SEXP, R_DollarSymbol) X(SEXP, R_DotsSymbol) \
  X(SEXP, R_DoubleColonSymbol) X(SEXP, R_DropSymbol) X(SEXP, R_EvalSymbol) X(SEXP, R_FunctionSymbol) \
  X(SEXP, R_LastvalueSymbol) X(SEXP, R_LevelsSymbol) X(SEXP, R_ModeSymbol) X(SEXP, R_NaRmSymbol) \
  X(SEXP, R_NameSymbol) X(SEXP, R_NamesSymbol) X(SEXP, R_NamespaceEnvSymbol) X(SEXP, R_PackageSymbol) \
  X(SEXP, R_PreviousSymbol) X(SEXP, R_QuoteSymbol) X(SEXP, R_RowNamesSymbol) X(SEXP, R_SeedsSymbol) \
  X(SEXP, R_SortListSymbol) X(SEXP, R_SourceSymbol) X(SEXP, R_SpecSymbol) X(SEXP, R_TripleColonSymbol) \
  X(SEXP, R_SrcfileSymbol) X(SEXP, R_SrcrefSymbol) X(SEXP, R_TspSymbol) X(SEXP, R_dot_defined) \
  X(SEXP, R_dot_Method) X(SEXP, R_dot_packageName) X(SEXP, R_dot_target) X(SEXP, R_dot_Generic) \
  X(SEXP, R_NaString) X(SEXP, R_BlankString) X(SEXP, R_BlankScalarString) X(R_xlen_t, R_XLEN_T_MAX)
// clang-format on
