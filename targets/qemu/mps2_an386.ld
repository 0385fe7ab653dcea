/* Memory of the firmware on QEMU's mps2-an386 (Cortex-M4F), laid out with the chip's budget:
 * code and constants in flash, then in RAM the static data, the main stack (handlers and
 * the reset path) and the heap region of exactly 205172 bytes, from which every task stack
 * comes. The RAM the chip gives the application core is checked at the end. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 4M
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 4M
}

HEAP_BYTES = 205172;
MAIN_STACK_BYTES = 4096;
CHIP_RAM_BYTES = 384K;

ENTRY(qemu_reset_handler)

SECTIONS
{
  .vectors : ALIGN(4)
  {
    KEEP(*(.vectors))
  } > FLASH

  .text : ALIGN(4)
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    __fini_array_start = .;
    KEEP(*(.fini_array))
    __fini_array_end = .;
  } > FLASH

  .ARM.exidx : { *(.ARM.exidx* .gnu.linkonce.armexidx.*) } > FLASH
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH

  .data : ALIGN(8)
  {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(8);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(8)
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(8);
    __bss_end = .;
  } > RAM

  .main_stack (NOLOAD) : ALIGN(8)
  {
    __main_stack_bottom = .;
    . += MAIN_STACK_BYTES;
    __main_stack_top = .;
  } > RAM

  .heap (NOLOAD) : ALIGN(8)
  {
    __heap_start = .;
    . += HEAP_BYTES;
    __heap_end = .;
  } > RAM

  __ram_used_end = .;
  ASSERT(__ram_used_end - ORIGIN(RAM) <= CHIP_RAM_BYTES, "static data, main stack and heap exceed the chip's RAM")

}
