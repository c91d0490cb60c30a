vorrel_format_vec <- function(x, ...) {
  if (is.object(x)) {
    format_oo(x, ...)
  } else {
    base::format(x, ...)
  }
}

# A class's format() method that breaks the contract is not trusted: the
# object is formatted without its class instead.
format_oo <- function(x, ...) {
  out <- base::format(x, ...)
  if (!is.character(out)) {
    log_trace(sprintf("`format()` method for <%s> should return a character vector.", class_collapsed(x)))
    return(format_fallback(x, ...))
  }
  if (length(out) != length(x)) {
    log_trace(sprintf("`format()` method for <%s> should return the same number of elements.", class_collapsed(x)))
    return(format_fallback(x, ...))
  }
  out
}

format_fallback <- function(x, ...) {
  out <- base::format(unclass(x), ...)
  if (!is.character(out)) {
    stop("Unexpected type from `base::format()`.")
  }
  if (length(out) != length(x)) {
    stop("Unexpected length from `base::format()`.")
  }
  if (!identical(dim(out), dim(x))) {
    stop("Unexpected dimensions from `base::format()`.")
  }
  out
}

# Objects whose format() methods break the contract in each possible way.
init_test_format <- function() {
  .S3method("format", "test_unconforming_dims", function(x, ...) as.character(x))
  .S3method("format", "test_unconforming_type", function(x, ...) as.double(x))
  .S3method("format", "test_unconforming_length", function(x, ...) as.character(x)[-1L])
  unconforming_dims <- structure(matrix(1:4, 2L, 2L), class = "test_unconforming_dims")
  unconforming_type <- structure(1:2, class = "test_unconforming_type")
  unconforming_length <- structure(1:2, class = "test_unconforming_length")
  environment()
}

vorrel_format_s4 <- function(x, ...) {
  out <- base::format(x, ...)
  if (length(out) != 1L && length(out) != length(x)) {
    log_trace(sprintf(
      "`format()` method for <%s> should return a character vector of length 1 or the same length as the object.",
      class_collapsed(x)
    ))
    return(format_fallback_s4(x))
  }
  if (!is.character(out)) {
    log_trace(sprintf("`format()` method for <%s> should return a character vector.", class_collapsed(x)))
    return(format_fallback_s4(x))
  }
  out
}

format_fallback_s4 <- function(x) {
  paste0("<S4 class '", class_collapsed(x), "'>")
}
