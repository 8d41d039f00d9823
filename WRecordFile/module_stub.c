/* The module is built from the radidido_core archive; this file only gives the target a source. */
