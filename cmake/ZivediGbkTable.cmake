# Code page 936 for the posix backend: a generator built from our own source reads the C
# library's iconv and writes the table at build time, so no mapping file is kept in the tree.
function(zivedi_gbk_table target)
  set(gen_dir ${CMAKE_CURRENT_SOURCE_DIR}/posix/gen)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/gbk_table.cpp)
  add_executable(zivedi_gbk_table_gen ${gen_dir}/gbk_table_gen.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND zivedi_gbk_table_gen ${out}
    DEPENDS zivedi_gbk_table_gen
    COMMENT "Generating the code page 936 table from iconv"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
