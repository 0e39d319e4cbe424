# Writes a C++ source holding every migration of the manifest: version, description and the
# exact bytes of its .sql file (the ledger's checksum is taken over those bytes).
# Usage: cmake -DMANIFEST=<migrations.json> -DOUTPUT=<file.cpp> -P embed_migrations.cmake
get_filename_component(_dir ${MANIFEST} DIRECTORY)
file(READ ${MANIFEST} _manifest)
string(JSON _database GET "${_manifest}" database)
if(NOT _database STREQUAL "sqlite:tavrinos.db")
  message(FATAL_ERROR "migrations.json names database ${_database}; the counter expects sqlite:tavrinos.db")
endif()
string(JSON _count LENGTH "${_manifest}" migrations)
math(EXPR _last "${_count} - 1")

set(_delimiter "halvo_sql")
set(_entries "")
foreach(_i RANGE ${_last})
  string(JSON _version GET "${_manifest}" migrations ${_i} version)
  string(JSON _description GET "${_manifest}" migrations ${_i} description)
  string(JSON _file GET "${_manifest}" migrations ${_i} file)
  file(READ ${_dir}/${_file} _sql)
  string(FIND "${_description}${_sql}" ")${_delimiter}\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_file}: text contains the raw-string delimiter )${_delimiter}\"")
  endif()
  string(APPEND _entries
    "        { ${_version}, R\"${_delimiter}(${_description})${_delimiter}\",\n"
    "          R\"${_delimiter}(${_sql})${_delimiter}\", sql::MigrationKind::up },\n")
endforeach()

set(_source "// Generated from migrations/migrations.json by embed_migrations.cmake; do not edit.\n\
#include \"tavrinos_migrations.h\"\n\
\n\
namespace halvo::migrations {\n\
\n\
sql::MigrationList tavrinos_migrations()\n\
{\n\
    return {\n\
${_entries}\
    };\n\
}\n\
\n\
} // namespace halvo::migrations\n")

# Rewrite only on change, so an unchanged list does not recompile.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} _old)
  if(_old STREQUAL _source)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${_source}")
