# OpenCL for the MinGW cross-build. Debian ships the Khronos headers but no
# import library for Windows: dlltool makes libOpenCL.dll.a from OpenCL.def,
# the OpenCL 1.2 entry points that every Windows OpenCL.dll (the ICD loader)
# exports. The headers are copied into the build tree, so that the host's
# /usr/include, full of glibc headers, never lands on the include path.
set(TOLVAN_OPENCL_HEADERS /usr/include/CL CACHE PATH "Khronos OpenCL headers (the CL folder)")
set(tolvan_cl_include ${CMAKE_BINARY_DIR}/opencl/include)
file(MAKE_DIRECTORY ${tolvan_cl_include}/CL)
file(GLOB tolvan_cl_headers ${TOLVAN_OPENCL_HEADERS}/*.h)
if(NOT tolvan_cl_headers)
  message(FATAL_ERROR "No OpenCL headers in ${TOLVAN_OPENCL_HEADERS} (Debian: opencl-c-headers)")
endif()
file(COPY ${tolvan_cl_headers} DESTINATION ${tolvan_cl_include}/CL)

set(tolvan_cl_implib ${CMAKE_BINARY_DIR}/opencl/libOpenCL.dll.a)
add_custom_command(OUTPUT ${tolvan_cl_implib}
  COMMAND ${CMAKE_DLLTOOL} -d ${CMAKE_CURRENT_LIST_DIR}/OpenCL.def -l ${tolvan_cl_implib}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/OpenCL.def
  COMMENT "Making the OpenCL import library")
add_custom_target(tolvan_opencl_implib DEPENDS ${tolvan_cl_implib})

add_library(OpenCL::OpenCL UNKNOWN IMPORTED)
set_target_properties(OpenCL::OpenCL PROPERTIES
  IMPORTED_LOCATION ${tolvan_cl_implib}
  INTERFACE_INCLUDE_DIRECTORIES ${tolvan_cl_include})
add_dependencies(OpenCL::OpenCL tolvan_opencl_implib)
