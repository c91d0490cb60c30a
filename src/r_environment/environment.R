# The R side of environment preparation: the managed library first on
# .libPaths(), and, when dynamic resolution is on, a `library` and a
# `loadNamespace` that ask the host to resolve a missing package and
# activate the resolved library within the running cell.
local({
  # No library is managed until the host prepares one: the user's own
  # libraries stay on the path.
  managed <- character()
  in_progress <- character()
  setting <- Sys.getenv("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", unset = "1")
  dynamic_resolution <- identical(setting, "1")
  original_library <- base::library
  original_load_namespace <- base::loadNamespace

  is_plain_package_name <- function(package) {
    is.character(package) && length(package) == 1L && !is.na(package) &&
      grepl("^[A-Za-z](?:[A-Za-z0-9.]*[A-Za-z0-9])?\\z", package, perl = TRUE, useBytes = TRUE)
  }

  package_available <- function(package) {
    paste0("package:", package) %in% search() || package %in% loadedNamespaces() ||
      length(find.package(package, quiet = TRUE)) > 0L
  }

  apply_managed_library <- function(library) {
    library <- normalizePath(library, winslash = "/", mustWork = TRUE)
    previous <- setdiff(.libPaths(), managed)
    .libPaths(c(library, previous))
    if (!identical(.libPaths()[1L], library)) stop("resolved R library was not added to .libPaths()")
    managed <<- library
    library
  }

  prepare <- function(library) {
    outcome <- tryCatch(
      list(kind = "prepared", library = apply_managed_library(library)),
      error = function(e) list(kind = "failed", message = conditionMessage(e))
    )
    as.character(jsonlite::toJSON(outcome, auto_unbox = TRUE, null = "null", na = "null"))
  }

  activate_managed_library <- function(library) {
    suspendInterrupts({
      applied <- tryCatch(apply_managed_library(library), error = function(e) e)
      if (inherits(applied, "error")) {
        message <- conditionMessage(applied)
        .Call("tarvick_r_activation_failed", library, message)
        list(kind = "failed", failure = "activation", message = message)
      } else {
        .Call("tarvick_r_activated", applied)
        list(kind = "ready")
      }
    })
  }

  ensure_r_package <- function(package) {
    stopifnot(is_plain_package_name(package))
    if (package_available(package) || package %in% in_progress) return(list(kind = "ready"))
    in_progress <<- c(in_progress, package)
    on.exit(in_progress <<- setdiff(in_progress, package), add = TRUE)
    answer <- .Call("tarvick_resolve_r", package)
    if (identical(answer, "unavailable")) return(list(kind = "ready"))
    if (!is.character(answer) || anyNA(answer) || !(length(answer) %in% c(2L, 3L))) {
      stop("invalid R environment resolver response")
    }
    if (length(answer) == 2L && answer[[1L]] == "resolved") return(activate_managed_library(answer[[2L]]))
    if (length(answer) == 3L && answer[[1L]] == "failed" && answer[[2L]] %in% c("host", "interrupted")) {
      return(list(kind = "failed", failure = answer[[2L]], message = answer[[3L]]))
    }
    stop("invalid R environment resolver response")
  }

  # R's library with the arguments it was given, each once: `package` and
  # `help` as their expressions (R's library takes their text) unless
  # `character.only`, every other argument as the value forced here, where
  # its promise belongs (it may come through `...` of lapply or do.call).
  delegate <- function(arguments, caller) {
    scope <- new.env(parent = caller)
    scope$library <- original_library
    eval(as.call(c(list(as.name("library")), arguments)), scope)
  }

  as_argument <- function(value) if (is.language(value)) call("quote", value) else value

  signal_resolution_failure <- function(outcome) {
    if (identical(outcome$failure, "interrupted")) {
      signalCondition(structure(class = c("interrupt", "condition"),
                                list(message = outcome$message, call = NULL)))
      return(invisible())
    }
    stop(outcome$message, call. = FALSE)
  }

  library_wrapper <- function(package, help, pos = 2, lib.loc = NULL, character.only = FALSE,
                              logical.return = FALSE, warn.conflicts, quietly = FALSE,
                              verbose = getOption("verbose"), mask.ok, exclude, include.only,
                              attach.required = missing(include.only)) {
    caller <- parent.frame()
    package_expression <- substitute(package)
    help_expression <- substitute(help)
    arguments <- list()
    for (name in c("pos", "lib.loc", "character.only", "logical.return", "warn.conflicts", "quietly",
                   "verbose", "mask.ok", "exclude", "include.only", "attach.required")) {
      if (!eval(call("missing", as.name(name)))) arguments[name] <- list(as_argument(get(name)))
    }
    by_value <- isTRUE(character.only)
    if (!missing(help)) arguments["help"] <- list(if (by_value) as_argument(help) else help_expression)
    if (missing(package)) return(delegate(arguments, caller))
    arguments <- c(list(package = if (by_value) as_argument(package) else package_expression), arguments)
    if (!is.null(lib.loc)) return(delegate(arguments, caller))
    name <- if (by_value) package else as.character(package_expression)
    if (!is_plain_package_name(name)) return(delegate(arguments, caller))
    outcome <- ensure_r_package(name)
    if (identical(outcome$kind, "failed")) {
      if (identical(outcome$failure, "host") && isTRUE(logical.return)) return(delegate(arguments, caller))
      signal_resolution_failure(outcome)
    }
    delegate(arguments, caller)
  }

  managed_with_restarts <- function(expr, ...) {
    caller <- parent.frame()
    withCallingHandlers(
      withRestarts(expr, ...),
      packageNotFoundError = function(condition) {
        restart <- computeRestarts(condition)
        restart <- Filter(function(r) identical(r$name, "retry_loadNamespace"), restart)
        if (length(restart) == 0L || !is.null(condition$lib.loc)) return()
        partial <- get0("partial", envir = caller, inherits = FALSE, ifnotfound = TRUE)
        if (!isFALSE(partial) || !is_plain_package_name(condition$package)) return()
        outcome <- ensure_r_package(condition$package)
        if (identical(outcome$kind, "failed")) signal_resolution_failure(outcome)
        if (package_available(condition$package)) invokeRestart(restart[[1L]])
      }
    )
  }

  make_managed_load_namespace <- function() {
    scope <- new.env(parent = environment(original_load_namespace))
    scope$withRestarts <- managed_with_restarts
    managed_copy <- original_load_namespace
    environment(managed_copy) <- scope
    scope$loadNamespace <- managed_copy
    lockEnvironment(scope, bindings = TRUE)
    stopifnot(!identical(environment(managed_copy), environment(original_load_namespace)),
              identical(formals(managed_copy), formals(original_load_namespace)),
              identical(body(managed_copy), body(original_load_namespace)))
    managed_copy
  }

  replace_base_binding <- function(name, value) {
    base <- baseenv()
    stopifnot(bindingIsLocked(name, base))
    unlockBinding(name, base)
    on.exit(lockBinding(name, base), add = TRUE)
    assign(name, value, envir = base)
  }

  if (dynamic_resolution) {
    replace_base_binding("library", library_wrapper)
    replace_base_binding("loadNamespace", make_managed_load_namespace())
  }
  environment()
})
