# quillon_grpc_library(TARGET ROOT dir PROTO path COMMENT text)
# A static library of the C++ messages and gRPC service protoc makes from
# PROTO (a path below ROOT, as the generated code includes it), regenerated
# only when the definition changes. The files go to build/generated, which
# the library puts on its users' include path.
function(quillon_grpc_library target)
  cmake_parse_arguments(G "" "ROOT;PROTO;COMMENT" "" ${ARGN})
  set(gen_dir ${CMAKE_BINARY_DIR}/generated)
  string(REGEX REPLACE "\\.proto$" "" stem ${G_PROTO})
  set(files ${gen_dir}/${stem}.pb.cc ${gen_dir}/${stem}.pb.h ${gen_dir}/${stem}.grpc.pb.cc ${gen_dir}/${stem}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_dir}
    COMMAND ${PROTOC} -I ${G_ROOT} --cpp_out=${gen_dir} --grpc_out=${gen_dir}
            --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${G_PROTO}
    DEPENDS ${G_ROOT}/${G_PROTO}
    COMMENT "${G_COMMENT}"
    VERBATIM)
  add_library(${target} STATIC ${files})
  target_include_directories(${target} PUBLIC ${gen_dir})
  target_link_libraries(${target} PUBLIC PkgConfig::GRPCPP PkgConfig::PROTOBUF)
  # Generated code is not ours to warn about.
  target_compile_options(${target} PRIVATE -w)
endfunction()
