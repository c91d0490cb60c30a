expr_deparse_collapse <- function(expr, width.cutoff = 500L, nlines = -1L, collapse = " ") {
  paste(deparse(expr, width.cutoff = width.cutoff, nlines = nlines), collapse = collapse)
}
