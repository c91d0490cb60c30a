log_trace <- function(msg) {
  stopifnot(is_string(msg))
  .Call("vorrel_log_trace", msg)
}

log_warning <- function(msg) {
  stopifnot(is_string(msg))
  .Call("vorrel_log_warning", msg)
}

log_error <- function(msg) {
  stopifnot(is_string(msg))
  .Call("vorrel_log_error", msg)
}

is_string <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x)
}

is_matrix <- function(x) {
  length(dim(x)) == 2L && !is.data.frame(x)
}

class_collapsed <- function(x) {
  paste(class(x), collapse = "/")
}

vorrel_subset_vec <- function(x, indices) {
  x[indices]
}
