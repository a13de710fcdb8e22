# One static library per module, built from every .cpp in the module's folder.
# A module with no sources yet is an interface library so that its dependants
# still link.
function(lorwick_module name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(lorwick_${name} STATIC ${srcs})
    target_link_libraries(lorwick_${name} PUBLIC ${ARGN})
  else()
    add_library(lorwick_${name} INTERFACE)
    target_link_libraries(lorwick_${name} INTERFACE ${ARGN})
  endif()
endfunction()
