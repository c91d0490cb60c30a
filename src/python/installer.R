# The initialiser installer of the Python bridge: on reticulate's load it
# wraps reticulate's start of Python so that this process initialises
# CPython itself, installs the console services after reticulate's own
# hooks, and hands the initial GIL back when reticulate's start returns.
# Replacements whose targets this reticulate lacks are skipped.
local({
  owns_interpreter <- FALSE

  finish <- function() .Call("tarvick_finish_python_initialization")

  install_tarvick_services <- function() {
    .Call("tarvick_install_python_services", reticulate::py_config()$libpython)
  }

  replace_if_present <- function(ns, name, make) {
    if (!exists(name, envir = ns, inherits = FALSE)) return(invisible(FALSE))
    # Taken now: a promise read later would find the replacement itself.
    original <- get(name, envir = ns, inherits = FALSE)
    value <- make(original)
    locked <- bindingIsLocked(name, ns)
    if (locked) unlockBinding(name, ns)
    on.exit(if (locked) lockBinding(name, ns), add = TRUE)
    assign(name, value, envir = ns)
    invisible(TRUE)
  }

  install <- function(ns = asNamespace("reticulate")) {
    replace_if_present(ns, "py_initialize", function(original) {
      function(python, libpython, pythonhome, ...) {
        owns_interpreter <<- isTRUE(.Call("tarvick_initialize_python", python, libpython, pythonhome))
        if (owns_interpreter) on.exit(finish(), add = TRUE)
        original(python, libpython, pythonhome, ...)
      }
    })
    replace_if_present(ns, "py_inject_hooks", function(original) {
      function(...) {
        original(...)
        install_tarvick_services()
      }
    })
    # reticulate installs its own SIGINT handler again after injecting its
    # hooks; the worker's delivery and acknowledgment come back instead.
    replace_if_present(ns, "install_interrupt_handlers", function(original) {
      function() install_tarvick_services()
    })
    initialized <- ns$is_python_initialized
    if (is.function(initialized) && isTRUE(initialized())) {
      libpython <- reticulate::py_config()$libpython
      if (isTRUE(.Call("tarvick_load_python_library", libpython))) finish()
      install_tarvick_services()
    }
  }

  state$install_reticulate_hooks <- install
  setHook(packageEvent("reticulate", "onLoad"), function(...) install(), "append")
  if ("reticulate" %in% loadedNamespaces()) install()
})
