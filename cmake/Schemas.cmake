# quarnel_add_schemas(<target> [REGISTER <function>] [ROOT <dir>] [GRPC_STUBS] PROTOS <file.proto>...)
#
# Compiles schemas (paths relative to ROOT, by default proto/; imports are also looked up in
# proto/) into a static library: protoc runs once per file with the C++ and quarnel outputs (and
# the gRPC stubs with GRPC_STUBS: the program calls every method through the generic client, so
# only test servers need them), and once more over all files to emit <function>(), which
# registers every file's tables.
#
# The protobuf code of each file registers the file with protobuf's pool before main, parsing its
# whole descriptor; with a hundred and more schemas that was most of the program's start-up. That
# registration is taken out of the generated code: the runtime makes a file known to protobuf on
# the first use of one of its messages (see FileInfo::protobuf_table).
set(QUARNEL_PROTO_ROOT ${CMAKE_SOURCE_DIR}/proto)
set(QUARNEL_GEN_DIR ${CMAKE_BINARY_DIR}/gen)

function(quarnel_add_schemas target)
  cmake_parse_arguments(ARG "GRPC_STUBS" "REGISTER;ROOT" "PROTOS" ${ARGN})
  if(NOT ARG_REGISTER)
    set(ARG_REGISTER RegisterAll)
  endif()
  if(NOT ARG_ROOT)
    set(ARG_ROOT ${QUARNEL_PROTO_ROOT})
  endif()
  set(includes -I ${ARG_ROOT})
  if(NOT ARG_ROOT STREQUAL QUARNEL_PROTO_ROOT)
    list(APPEND includes -I ${QUARNEL_PROTO_ROOT})
  endif()
  set(plugin $<TARGET_FILE:protoc-gen-quarnel>)
  set(sources)
  set(all_inputs)
  foreach(proto IN LISTS ARG_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" base ${proto})
    set(outputs
      ${QUARNEL_GEN_DIR}/${base}.pb.cc ${QUARNEL_GEN_DIR}/${base}.pb.h
      ${QUARNEL_GEN_DIR}/${base}.quarnel.cc ${QUARNEL_GEN_DIR}/${base}.quarnel.h)
    set(grpc_args)
    if(ARG_GRPC_STUBS)
      list(APPEND outputs ${QUARNEL_GEN_DIR}/${base}.grpc.pb.cc ${QUARNEL_GEN_DIR}/${base}.grpc.pb.h)
      set(grpc_args --grpc_out=${QUARNEL_GEN_DIR} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QUARNEL_GEN_DIR}
      COMMAND ${PROTOC_EXECUTABLE} ${includes}
              --cpp_out=${QUARNEL_GEN_DIR} ${grpc_args}
              --quarnel_out=${QUARNEL_GEN_DIR} --plugin=protoc-gen-quarnel=${plugin}
              ${proto}
      COMMAND sed -i -e "/^PROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner /d"
              ${QUARNEL_GEN_DIR}/${base}.pb.cc
      DEPENDS ${ARG_ROOT}/${proto} protoc-gen-quarnel
      WORKING_DIRECTORY ${ARG_ROOT}
      COMMENT "Generating code for ${proto}"
      VERBATIM)
    list(APPEND sources ${QUARNEL_GEN_DIR}/${base}.pb.cc ${QUARNEL_GEN_DIR}/${base}.quarnel.cc)
    if(ARG_GRPC_STUBS)
      list(APPEND sources ${QUARNEL_GEN_DIR}/${base}.grpc.pb.cc)
    endif()
    list(APPEND all_inputs ${ARG_ROOT}/${proto})
  endforeach()

  set(register_cc ${QUARNEL_GEN_DIR}/${target}.register.quarnel.cc)
  add_custom_command(
    OUTPUT ${register_cc}
    COMMAND ${PROTOC_EXECUTABLE} ${includes}
            --quarnel_out=register_all=${ARG_REGISTER},register_file=${target}.register.quarnel.cc:${QUARNEL_GEN_DIR}
            --plugin=protoc-gen-quarnel=${plugin}
            ${ARG_PROTOS}
    DEPENDS ${all_inputs} protoc-gen-quarnel
    WORKING_DIRECTORY ${ARG_ROOT}
    COMMENT "Generating ${ARG_REGISTER}() for ${target}"
    VERBATIM)

  add_library(${target} STATIC ${sources} ${register_cc})
  target_include_directories(${target} PUBLIC ${QUARNEL_GEN_DIR})
  target_compile_options(${target} PRIVATE -Wno-unused-parameter -Wno-deprecated-declarations)
  target_link_libraries(${target} PUBLIC quarnel_object quarnel_resource quarnel_client quarnel_query PkgConfig::PROTOBUF PkgConfig::GRPCPP)
endfunction()
