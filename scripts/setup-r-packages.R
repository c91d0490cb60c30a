# Installs the R packages the worker uses from CRAN when they are missing or
# older than required, together with any dependency whose installed version is
# too old for them (Debian's rlang, for example, is older than reticulate needs).
# Finally loads each package and checks its version, naming any that fails.

# Packages install one after another, each compiling with all cores: a
# parallel install of several packages would run each package's own make
# without a job server, so duckdb's few hundred sources would build one at a
# time (well over an hour).
args <- commandArgs(trailingOnly = TRUE)
jobs <- if (length(args)) as.integer(args[[1]]) else 1L
Sys.setenv(MAKEFLAGS = sprintf("-j%d", jobs))

# The machine's repository is configured in R's site profile, which --vanilla skips.
site_profile <- file.path(R.home("etc"), "Rprofile.site")
if (file.exists(site_profile)) sys.source(site_profile, envir = new.env())
if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@"))
  stop("no CRAN repository is configured for R")

required <- c(
  reticulate = "1.47", DBI = "1.2", duckdb = "0.0", nanoarrow = "0.0",
  jsonlite = "0.0", pillar = "0.0", tibble = "0.0", RSQLite = "0.0"
)

base_pkgs <- rownames(installed.packages(priority = "base"))

installed_version <- function(pkg) {
  tryCatch(packageVersion(pkg), error = function(e) NULL)
}

satisfied <- function(pkg, min) {
  v <- installed_version(pkg)
  !is.null(v) && (is.na(min) || v >= min)
}

parse_deps <- function(field) {
  if (is.na(field) || !nzchar(field)) return(list())
  parts <- trimws(strsplit(field, ",")[[1]])
  parts <- parts[nzchar(parts)]
  lapply(parts, function(p) {
    name <- trimws(sub("\\(.*", "", p))
    min <- if (grepl(">=", p)) trimws(sub(".*>=\\s*([^)]*)\\).*", "\\1", p)) else NA
    list(name = name, min = min)
  })
}

to_install <- character()
pending <- lapply(names(required), function(n) list(name = n, min = required[[n]]))
ap <- NULL
while (length(pending)) {
  item <- pending[[1]]
  pending <- pending[-1]
  if (item$name %in% c("R", base_pkgs) || item$name %in% to_install) next
  if (satisfied(item$name, item$min)) next
  if (is.null(ap)) ap <- available.packages()
  if (!item$name %in% rownames(ap))
    stop(sprintf("R package %s is not available from the configured repository", item$name))
  if (!is.na(item$min) && package_version(ap[item$name, "Version"]) < item$min)
    stop(sprintf("R package %s: the repository has %s, %s or later is needed",
                 item$name, ap[item$name, "Version"], item$min))
  to_install <- c(to_install, item$name)
  for (field in c("Depends", "Imports", "LinkingTo"))
    pending <- c(pending, parse_deps(ap[item$name, field]))
}

if (length(to_install)) {
  message("setup: installing R packages from CRAN: ", paste(to_install, collapse = " "))
  install.packages(to_install, Ncpus = 1L, dependencies = NA)
} else {
  message("setup: R packages present")
}

failed <- character()
for (pkg in names(required)) {
  ok <- tryCatch({
    suppressPackageStartupMessages(loadNamespace(pkg))
    satisfied(pkg, required[[pkg]])
  }, error = function(e) { message(conditionMessage(e)); FALSE })
  if (!ok) failed <- c(failed, sprintf("%s (>= %s)", pkg, required[[pkg]]))
}
if (length(failed))
  stop("R packages missing or too old after setup: ", paste(failed, collapse = ", "))
message("setup: R packages ok")
