# nlohmann-json is header-only and comes, for every build, from the Python package of that name
# in the environment of the interpreter CMake found: pip's build environment for a package
# build (it is a build requirement), .venv for the presets and scripts. Its headers, not the
# system's, are then the ones compiled against.
#
# Defines the imported target nlohmann_json::nlohmann_json.

set(_json_query [=[
import importlib.metadata, importlib.util, pathlib
spec = importlib.util.find_spec("nlohmann_json")
if spec is not None and spec.origin:
    print(importlib.metadata.version("nlohmann-json"))
    print(pathlib.Path(spec.origin).parent / "include")
]=])
execute_process(COMMAND "${Python_EXECUTABLE}" -c "${_json_query}" OUTPUT_VARIABLE _json_found
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _json_status)
string(REPLACE "\n" ";" _json_found "${_json_found}")
list(LENGTH _json_found _json_fields)
if(NOT _json_status EQUAL 0 OR NOT _json_fields EQUAL 2)
  message(FATAL_ERROR "The nlohmann-json Python package is not installed for ${Python_EXECUTABLE}: "
                      "install it there (pip install nlohmann-json==3.11.3), or configure with "
                      "-DPython_EXECUTABLE=<the interpreter of the environment that has it>.")
endif()
list(GET _json_found 0 nlohmann_json_VERSION)
list(GET _json_found 1 nlohmann_json_INCLUDE_DIR)
if(nlohmann_json_VERSION VERSION_LESS 3.11)
  message(FATAL_ERROR "nlohmann-json ${nlohmann_json_VERSION} is too old: 3.11 or newer is needed.")
endif()
message(STATUS "nlohmann-json ${nlohmann_json_VERSION}: ${nlohmann_json_INCLUDE_DIR}")

if(NOT TARGET nlohmann_json::nlohmann_json)
  # Global, so that targets in other folders which link a static library using it resolve it.
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                        INTERFACE_INCLUDE_DIRECTORIES "${nlohmann_json_INCLUDE_DIR}")
endif()
unset(_json_query)
unset(_json_found)
unset(_json_fields)
unset(_json_status)
