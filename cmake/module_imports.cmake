# Writes what a module takes from the program that loads it: the library's names the module leaves
# undefined. OUT.list is a dynamic list (the program exports them), OUT.ld a linker script that keeps them
# in the program's link. Only the library's own names: a C++ runtime function the program exported would
# take the place of the window toolkit's own copy of it.
#   cmake -DNM=nm -DMODULE=file -DOUT=prefix -P module_imports.cmake
cmake_policy(SET CMP0007 NEW)
execute_process(COMMAND ${NM} --dynamic --undefined-only --format=just-symbols ${MODULE}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE failed ERROR_VARIABLE why)
if(failed)
  message(FATAL_ERROR "cannot read the undefined names of ${MODULE}: ${why}")
endif()
string(REPLACE "\n" ";" names "${undefined}")
# Mangled names in namespace quillory (functions, members, vtables, typeinfo, guards, statics) and the C
# names the library defines.
list(FILTER names INCLUDE REGEX "^(_Z[A-Z]+8quillory|quillory_)")
list(SORT names)
list(REMOVE_DUPLICATES names)
set(dynamic_list "{\n")
set(keep "EXTERN(\n")
foreach(name IN LISTS names)
  string(APPEND dynamic_list "  ${name};\n")
  string(APPEND keep "  ${name}\n")
endforeach()
string(APPEND dynamic_list "};\n")
string(APPEND keep ")\n")
# Written only when changed, so that a module rebuilt with the same needs does not relink the program.
file(CONFIGURE OUTPUT ${OUT}.list CONTENT "${dynamic_list}" @ONLY)
file(CONFIGURE OUTPUT ${OUT}.ld CONTENT "${keep}" @ONLY)
