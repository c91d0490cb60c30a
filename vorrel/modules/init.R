# Turns an R error condition into the four pieces the native guards put into
# their error values: message, call (or NULL), class and R backtrace.
try_catch_handler <- function(cnd) {
  call <- conditionCall(cnd)
  if (!is.null(call)) {
    call <- paste(deparse(call), collapse = "\n")
  }
  calls <- sys.calls()
  # The last four frames belong to the error-handling machinery.
  if (length(calls) > 3L) {
    calls <- calls[seq_len(length(calls) - 4L)]
  }
  trace <- paste(format_traceback(calls, newest_first = TRUE), collapse = "\n")
  list(conditionMessage(cnd), call, class(cnd), trace)
}

# One element per call: a numbered prefix, the deparsed call (continuation
# lines indented under it) and " at file:line:column" when the call has a
# source reference.
format_traceback <- function(traceback = list(), newest_first = FALSE) {
  n <- length(traceback)
  if (n == 0L) {
    return(character())
  }
  locations <- vapply(traceback, function(call) {
    location <- src_loc(attr(call, "srcref"))
    if (nzchar(location)) paste0(" at ", location) else ""
  }, character(1))
  deparsed <- .traceback(traceback)
  numbers <- seq_len(n)
  if (newest_first) {
    deparsed <- rev(deparsed)
    locations <- rev(locations)
    numbers <- numbers - 1L
  }
  prefixes <- format(paste0(numbers, ". "), justify = "right")
  vapply(seq_len(n), function(i) {
    lines <- prepend_prefix(as.character(deparsed[[i]]), prefixes[[i]])
    paste0(paste(lines, collapse = "\n"), locations[[i]])
  }, character(1))
}

prepend_prefix <- function(lines, prefix) {
  if (length(lines) == 0L) {
    return(lines)
  }
  first <- paste0(prefix, lines[[1L]])
  if (length(lines) == 1L) {
    return(first)
  }
  c(first, paste0(strrep(" ", nchar(prefix)), lines[-1L]))
}

src_loc <- function(srcref) {
  if (is.null(srcref)) {
    return("")
  }
  srcfile <- attr(srcref, "srcfile")
  if (is.null(srcfile)) {
    return("")
  }
  file <- srcfile$filename
  if (is.null(file) || !nzchar(file) || identical(file, "<text>")) {
    return("")
  }
  paste(path_trim_prefix(file, 3L), srcref[[1L]], srcref[[5L]], sep = ":")
}

path_trim_prefix <- function(path, n) {
  parts <- strsplit(path, "/", fixed = TRUE)[[1L]]
  if (length(parts) <= n) {
    return(path)
  }
  paste(utils::tail(parts, n), collapse = "/")
}

# paste0(), except that an empty argument makes the result empty.
vec_paste0 <- function(..., collapse = NULL) {
  if (any(lengths(list(...)) == 0L)) {
    return(character())
  }
  paste0(..., collapse = collapse)
}
