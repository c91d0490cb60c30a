# The Python bridge's environment: state, the hooks that start the private
# Python runtime when reticulate starts Python, `evaluate` for the first
# Python cell, and, for a server-managed interpreter, the replacements that
# route reticulate's environment creation to the host. Evaluated inside the
# bridge template, whose environment's parent is the base environment.
local({
  initialized <- FALSE
  managed <- Sys.getenv("TARVICK_MANAGED_PYTHON", unset = NA)
  resolution_setting <- Sys.getenv("TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION", unset = "1")
  dynamic_resolution <- identical(resolution_setting, "1")
  # "off": whoever started the server turned resolution off; any other value
  # but "1": the server found nothing to resolve with.
  resolution_turned_off <- identical(resolution_setting, "off")
  minimum_python <- numeric_version("3.10")
  python_dispatch <- "(lambda: None).__builtins__['_tarvick_dispatch']()"
  python_module <- NULL
  pending_import_resolution <- NULL
  pending_requirements <- NULL
  interrupted <- FALSE
  console_width <- getOption("width")
  # Set when the loaded reticulate lacks an internal the managed road needs.
  unsupported_reticulate <- NULL

  # The interpreter `RETICULATE_PYTHON` selects, or NULL: unset, empty and
  # "managed" select none.
  selected_python <- function(setting = Sys.getenv("RETICULATE_PYTHON", unset = "")) {
    if (nzchar(setting) && !identical(setting, "managed")) setting else NULL
  }

  # Why a missing module is not resolved in this worker. Turned off, no
  # resolver would help: the distribution goes into the interpreter the
  # cells use, which the message names once Python has started. A selected
  # interpreter is the user's whatever the host could resolve; with none
  # selected and no managed one, reticulate took the ambient Python.
  unavailable_reason <- function(compute, dynamic_resolution, turned_off, selected) {
    if (!dynamic_resolution && compute %in% c("docker", "docker_sandbox")) {
      paste0(
        "Tarvick dynamic environment resolution is unavailable for ",
        if (identical(compute, "docker")) "Docker" else "Docker Sandbox",
        " targets. Install the distribution in the image and start a new server session."
      )
    } else if (turned_off) {
      paste0(
        "Tarvick dynamic environment resolution is turned off (TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION is not 1), ",
        "so nothing is installed on demand. Install the distribution into the interpreter the cells use."
      )
    } else if (!is.null(selected)) {
      paste0(
        "Tarvick is using a user-selected Python environment. ",
        "Automatic managed package resolution is disabled, and `requirements.python` ",
        "is also disabled for this interpreter selection. ",
        "Install the distribution into the selected environment or restart Tarvick ",
        "with managed Python enabled."
      )
    } else {
      paste0(
        "Tarvick dynamic environment resolution is unavailable. ",
        "Install the distribution into the ambient Python environment, ",
        "or install `ir` or `uv` and restart Tarvick."
      )
    }
  }

  # The interpreter that runs the cells, as every report names it: the
  # executable the interpreter reported, not the launcher reticulate found
  # (a pyenv shim, first on PATH) that may pick another elsewhere.
  interpreter_of <- function(config) {
    if (length(config$executable) == 1L && nzchar(config$executable)) config$executable else config$python
  }

  # The reason, and which interpreter the cells use and how to choose
  # another: "the ambient Python" alone does not say which one that is.
  unavailable_message <- function(reason, python, selected) {
    paste0(
      reason, " Python cells use the interpreter `", python, "`",
      if (!is.null(selected)) " that `RETICULATE_PYTHON` selects",
      "; to use another, set `RETICULATE_PYTHON` to its path and restart Tarvick."
    )
  }

  # What a cell that could not start Python says to do: only the advice
  # that applies to this worker.
  start_failure_advice <- function(reticulate_loadable, selected) {
    advice <- if (!reticulate_loadable) {
      "install the R package reticulate"
    } else if (!is.null(selected)) {
      paste0("`RETICULATE_PYTHON` selects `", selected, "`; point it at a Python 3.10 or later interpreter")
    } else {
      "set `RETICULATE_PYTHON` to a Python 3.10 or later interpreter"
    }
    paste0("Python could not be started: ", advice, ", then run the cell again")
  }

  selected <- selected_python()
  disabled_reason <- unavailable_reason(Sys.getenv("TARVICK_EXECUTION_COMPUTE", unset = ""), dynamic_resolution,
                                        resolution_turned_off, selected)
  # Names the interpreter once Python has started.
  disabled_message <- disabled_reason

  on_reticulate_load <- function(action) {
    setHook(packageEvent("reticulate", "onLoad"), function(...) action(), "append")
    if ("reticulate" %in% loadedNamespaces()) action()
  }

  # ---- the managed road: requirements and their JSON

  as_text_array <- function(values) I(sort(unique(as.character(unlist(values))), method = "radix"))

  manifest <- function(packages, python_version, exclude_newer) {
    list(packages = as_text_array(packages), python_version = as_text_array(python_version),
         exclude_newer = exclude_newer)
  }

  to_json <- function(value) {
    as.character(jsonlite::toJSON(value, auto_unbox = TRUE, null = "null", na = "null"))
  }

  request_json <- function(requirements, retained_requirements, import_resolution = NULL) {
    request <- list(requirements = requirements, retained_requirements = retained_requirements)
    if (!is.null(import_resolution)) request$import_resolution <- import_resolution
    to_json(request)
  }

  version_request_json <- function(constraints) {
    to_json(list(constraints = I(as.character(unlist(constraints)))))
  }

  activation_json <- function(requirements) {
    to_json(manifest(requirements$packages, requirements$python_version, requirements$exclude_newer))
  }

  report_activation <- function(requirements) {
    .Call("tarvick_python_activated", activation_json(requirements))
  }

  # What the managed road calls or replaces inside reticulate, and the
  # requirements' history field it appends to; NULL when `ns` has all of
  # them, else the text a managed start fails with.
  reticulate_internals <- c(
    "py_reqs_get", "py_reqs_python_version", "py_reqs_activate", "uv_get_or_create_env",
    "resolve_python_version", "is_python_initialized", ".globals"
  )
  unsupported_reticulate_message <- function(ns, version) {
    present <- vapply(reticulate_internals, exists, logical(1), envir = ns, inherits = FALSE)
    if (all(present) && is.function(ns$py_reqs_get) && "history" %in% names(ns$py_reqs_get())) return(NULL)
    paste("unsupported reticulate version", version)
  }

  replace_in_namespace <- function(ns, name, value) {
    locked <- bindingIsLocked(name, ns)
    if (locked) unlockBinding(name, ns)
    on.exit(if (locked) lockBinding(name, ns), add = TRUE)
    assign(name, value, envir = ns)
  }

  set_process_executable <- function(executable) {
    if (is.null(python_module)) {
      sys <- reticulate::import("sys", convert = FALSE)
      sys$executable <- executable
    } else {
      dispatch_python("activate_process_environment", list(executable))
    }
  }

  install_managed_python <- function() {
    ns <- asNamespace("reticulate")
    unsupported_reticulate <<- unsupported_reticulate_message(ns, unname(getNamespaceVersion(ns)))
    if (!is.null(unsupported_reticulate)) return(invisible(FALSE))
    globals <- ns$.globals
    py_reqs_get <- ns$py_reqs_get

    resolve <- function(packages = py_reqs_get()$packages, python_version = ns$py_reqs_python_version(),
                        exclude_newer = py_reqs_get()$exclude_newer) {
      current <- py_reqs_get()
      requested <- manifest(packages, python_version, exclude_newer)
      retained <- manifest(packages, current$python_version, exclude_newer)
      .Call("tarvick_resolve_python", request_json(requested, retained, pending_import_resolution))
    }
    resolve_version <- function(constraints = NULL, uv = NULL) {
      .Call("tarvick_resolve_python_version", version_request_json(constraints))
    }

    seed <- jsonlite::fromJSON(managed, simplifyVector = TRUE)
    seed_version <- if (length(seed$python_version)) as.character(seed$python_version) else NULL
    seed_manifest <- manifest(seed$packages, seed_version, seed$exclude_newer)
    current <- py_reqs_get()
    if (!identical(manifest(current$packages, current$python_version, current$exclude_newer), seed_manifest)) {
      current["packages"] <- list(as.character(unlist(seed$packages)))
      current["python_version"] <- list(seed_version)
      current["exclude_newer"] <- list(seed$exclude_newer)
      current$history <- c(current$history, list(list(
        requested_from = "tarvick", env_is_package = FALSE, packages = current$packages,
        python_version = seed_version, exclude_newer = seed$exclude_newer,
        exclude_newer_supplied = !is.null(seed$exclude_newer), action = "set"
      )))
      globals$python_requirements <- current
    }

    if (bindingIsActive("python_requirements", globals) || bindingIsLocked("python_requirements", globals)) {
      stop("reticulate's python_requirements binding cannot be tracked")
    }
    tracked <- globals$python_requirements
    rm("python_requirements", envir = globals)
    makeActiveBinding("python_requirements", function(value) {
      if (missing(value)) return(tracked)
      if (is.null(pending_requirements)) {
        tracked <<- value
        return(invisible(value))
      }
      committed <- manifest(value$packages, value$python_version, value$exclude_newer)
      if (!identical(committed, pending_requirements)) {
        stop("committed Python requirements differ from the activated ones")
      }
      tracked <<- value
      pending_requirements <<- NULL
      report_activation(committed)
      invisible(value)
    }, globals)

    original_activate <- ns$py_reqs_activate
    activate <- function(requirements) {
      if (!is.null(pending_requirements)) stop("a Python environment activation is already pending")
      config <- original_activate(requirements)
      set_process_executable(config$executable)
      pending_requirements <<- manifest(requirements$packages, requirements$python_version,
                                        requirements$exclude_newer)
      config
    }

    replace_in_namespace(ns, "uv_get_or_create_env", resolve)
    replace_in_namespace(ns, "resolve_python_version", resolve_version)
    replace_in_namespace(ns, "py_reqs_activate", activate)
    setHook("reticulate.onPyInit", function() report_activation(py_reqs_get()), "append")
    invisible(TRUE)
  }

  restore_requirements <- function(snapshot) {
    pending_requirements <<- NULL
    assign("python_requirements", snapshot, envir = asNamespace("reticulate")$.globals)
  }

  materialize_manifest <- function() {
    if (is.na(managed) || !("reticulate" %in% loadedNamespaces())) return(NULL)
    ns <- asNamespace("reticulate")
    requirements <- reticulate::py_require()
    if (!ns$is_python_initialized()) {
      ns$uv_get_or_create_env(requirements$packages, requirements$python_version, requirements$exclude_newer)
    }
    manifest(requirements$packages, requirements$python_version, requirements$exclude_newer)
  }

  prepare_packages <- function(packages) {
    if (is.na(managed)) return(list(kind = "disabled", message = disabled_message))
    snapshot <- NULL
    tryCatch({
      snapshot <- reticulate::py_require()
      if (!is.null(unsupported_reticulate)) stop(unsupported_reticulate)
      reticulate::py_require(as.character(packages), action = "add")
      if (is.null(materialize_manifest())) stop("Python preparation did not produce a managed manifest")
      list(kind = "ready")
    }, error = function(e) {
      if (!is.null(snapshot)) try(restore_requirements(snapshot), silent = TRUE)
      list(kind = "failed", message = conditionMessage(e))
    })
  }

  from_python <- function(value) {
    if (inherits(value, "python.builtin.object")) reticulate::py_to_r(value) else value
  }

  resolve_import_distribution <- function(module, distribution) {
    module <- from_python(module)
    distribution <- from_python(distribution)
    if (!is.null(pending_import_resolution)) stop("a Python import resolution is already pending")
    if (!identical(module, distribution)) {
      pending_import_resolution <<- list(module = module, distribution = distribution)
      on.exit(pending_import_resolution <<- NULL, add = TRUE)
    }
    to_json(prepare_packages(distribution))
  }

  prepare <- function(request) {
    if (is.na(managed)) stop("Python preparation requires a server-managed interpreter")
    outcome <- prepare_packages(as.character(jsonlite::fromJSON(request)))
    if (identical(outcome$kind, "ready")) outcome <- list(kind = "prepared")
    to_json(outcome)
  }

  if (!is.na(managed)) {
    Sys.unsetenv("TARVICK_MANAGED_PYTHON")
    on_reticulate_load(install_managed_python)
  }

  # ---- the private runtime

  # Through this expression, not a reticulate proxy of the function, the
  # result is converted on reticulate's direct path; proxies convert results
  # through an interruptible wrapper.
  dispatch_python <- function(operation, arguments) {
    reticulate::py_set_attr(python_module, "operation", operation)
    reticulate::py_set_attr(python_module, "arguments", reticulate::r_to_py(unname(arguments)))
    reticulate::py_eval(python_dispatch, convert = TRUE)
  }

  initialize_python_runtime <- function(strict = FALSE) {
    if (!is.null(python_module)) return(TRUE)
    if (!is.null(unsupported_reticulate)) stop(unsupported_reticulate, call. = FALSE)
    config <- reticulate::py_config()
    if (!is.null(python_module)) return(TRUE)
    version <- numeric_version(as.character(config$version))
    if (version < minimum_python) {
      if (!strict) return(FALSE)
      stop("Tarvick requires Python 3.10 or later; selected ",
           "interpreter reports Python ", as.character(config$version), call. = FALSE)
    }
    .Call("tarvick_install_python_runtime", config$libpython)
    python_module <<- reticulate::import("_tarvick", convert = FALSE)
    configured <- FALSE
    on.exit(if (!configured) python_module <<- NULL, add = TRUE)
    reticulate::py_set_attr(python_module, "operation", "configure_import_resolution")
    if (is.na(managed)) disabled_message <<- unavailable_message(disabled_reason, interpreter_of(config), selected)
    arguments <- if (is.na(managed)) list(NULL, disabled_message) else list(resolve_import_distribution, NULL)
    reticulate::py_set_attr(python_module, "arguments", reticulate::r_to_py(arguments))
    reticulate::py_run_string(python_dispatch, local = TRUE, convert = FALSE)
    configured <- TRUE
    TRUE
  }

  setHook("reticulate::matplotlib.pyplot::load", function() {
    if (isTRUE(initialize_python_runtime())) dispatch_python("disable_matplotlib_show", list())
  }, "append")

  set_display_widths <- function() {
    reticulate::py_register_load_hook("numpy", function() {
      numpy <- reticulate::import("numpy", convert = FALSE)
      numpy$set_printoptions(linewidth = as.integer(console_width))
    })
    reticulate::py_register_load_hook("pandas", function() {
      pandas <- reticulate::import("pandas", convert = FALSE)
      pandas$set_option("display.width", as.integer(console_width))
    })
  }

  # The server records the interpreter, so that the session's Quarto
  # document renders its Python cells in the same one: the executable the
  # interpreter reported, not a launcher (a pyenv shim) that could pick
  # another where the document renders. (The server takes the report only
  # where it did not resolve or select the interpreter itself, and only as
  # far as it can vouch for the path.) Python starts in spite of a report
  # that cannot be sent (in a fork child, say).
  report_python_started <- function() {
    config <- tryCatch(reticulate::py_config(), error = function(e) NULL)
    python <- interpreter_of(config)
    if (is.character(python) && length(python) == 1L && !is.na(python)) {
      try(.Call("tarvick_python_started", python), silent = TRUE)
    }
  }

  on_python_start <- function() {
    set_display_widths()
    report_python_started()
    initialize_python_runtime()
  }

  on_reticulate_load(function() {
    setHook("reticulate.onPyInit", on_python_start, "append")
    initialized_now <- asNamespace("reticulate")$is_python_initialized
    if (is.function(initialized_now) && isTRUE(initialized_now())) on_python_start()
  })

  # Whether reticulate has begun to start an interpreter in this process.
  python_started <- function() {
    isTRUE(tryCatch(asNamespace("reticulate")$is_python_initialized(), error = function(e) FALSE))
  }

  # A Python that cannot be found (no reticulate, no interpreter) fails the
  # cell, not the worker: nothing of Python is in the process yet, and the
  # session's R objects live on. A failure after the interpreter began to
  # start still ends the worker, whose process state is then unknown.
  start_python <- function() {
    tryCatch({
      initialize_python_runtime(strict = TRUE)
      TRUE
    }, error = function(e) {
      if (python_started()) stop(e)
      cat("Error: ", conditionMessage(e), "\n",
          start_failure_advice(requireNamespace("reticulate", quietly = TRUE), selected), "\n",
          sep = "", file = stderr())
      FALSE
    })
  }

  evaluate <- function(id) {
    interrupted <<- FALSE
    withCallingHandlers({
      if (!initialized && start_python()) {
        dispatch_python("disable_matplotlib_show", list())
        initialized <<- TRUE
      }
    },
    interrupt = function(condition) interrupted <<- TRUE,
    error = function(condition) interrupted <<- FALSE)
    invisible()
  }

  runtime_ready <- function() initialized

  environment()
})
