# The R side of plot capture: opens a managed PNG device whenever a plot
# needs one during a cell, and closes the cell's devices when it ends. The
# worker intercepts the devices' new-page and close callbacks and publishes
# every finished page.
local({
  active <- FALSE
  devices <- list()
  device_counter <- 0L
  directory <- file.path(tempdir(), "tarvick-plots")

  numeric_plot_option <- function(name, default) {
    value <- getOption(name)
    if (is.null(value)) return(default)
    if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value) || value <= 0) {
      stop(name, " must be one positive finite number", call. = FALSE)
    }
    as.numeric(value)
  }

  device_path <- function(device) {
    registry <- get0(".Devices", envir = baseenv(), inherits = FALSE)
    if (!is.list(registry) || device < 1L || device > length(registry)) return(NULL)
    path <- attr(registry[[device]], "filepath")
    if (!is.character(path) || length(path) != 1L || is.na(path) || !nzchar(path)) return(NULL)
    path
  }

  managed_device <- function(...) {
    if (!active) stop("managed plot device opened outside an R evaluation", call. = FALSE)
    if (!dir.exists(directory) && !dir.create(directory, showWarnings = FALSE, recursive = TRUE, mode = "0700")) {
      stop("failed to create managed plot directory", call. = FALSE)
    }
    width <- numeric_plot_option("tarvick.plot.width", 800 / 96)
    height <- numeric_plot_option("tarvick.plot.height", 600 / 96)
    dpi <- numeric_plot_option("tarvick.plot.dpi", 96)
    device_counter <<- device_counter + 1L
    file <- file.path(directory, sprintf("device-%06d-page-%%06d.png", device_counter))
    grDevices::png(filename = file, width = width, height = height, units = "in", res = dpi)
    device <- grDevices::dev.cur()
    path <- device_path(device)
    if (is.null(path)) stop("managed plot device did not expose its output path", call. = FALSE)
    devices[[length(devices) + 1L]] <<- list(device = device, path = path)
    invisible(.Call("tarvick_plot_started", path))
  }

  # Run around every cell: plain tests, since stopifnot() alone costs more
  # than the rest of both calls.
  begin <- function() {
    if (active || length(devices) != 0L) stop("managed plot capture began twice", call. = FALSE)
    device_counter <<- 0L
    active <<- TRUE
    invisible(0L)
  }

  finish <- function() {
    if (!active) stop("managed plot capture finished without beginning", call. = FALSE)
    active <<- FALSE
    listed <- rev(devices)
    devices <<- list()
    for (entry in listed) {
      current <- device_path(entry$device)
      if (!is.null(current) && identical(current, entry$path)) grDevices::dev.off(entry$device)
    }
    length(listed)
  }

  options(device = managed_device)
  environment()
})
