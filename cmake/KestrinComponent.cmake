# The layering of the engine, enforced by the build: each component target gets an include root
# of its own, a folder in the build tree holding one link, named after the component, to its
# sources. "<component>/x.h" then resolves for the component and for whatever links it, and a
# header of a component that a target does not link fails to be found.
function(kestrin_component_include_root target component)
  set(root "${PROJECT_BINARY_DIR}/include_roots/${component}")
  if(NOT EXISTS "${root}/${component}")
    file(MAKE_DIRECTORY "${root}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${component}" "${root}/${component}" SYMBOLIC)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "$<BUILD_INTERFACE:${root}>")
  else()
    target_include_directories(${target} PUBLIC "$<BUILD_INTERFACE:${root}>")
  endif()
endfunction()
