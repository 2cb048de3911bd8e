// LeakSanitizer reports of libmtp 1.1.20's own leaks, which no caller can avoid: the property lists it
// caches per object and never frees, the read buffer it drops when a read fails, the file name
// copies of set_object_filename and LIBMTP_Set_Object_Filename, and the iconv converters and USB handle of an
// open that fails. Every executable that links the simulated phone runs libmtp and gets these suppressions.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:ptp_object_want\n"
           "leak:ptp_read_func\n"
           "leak:set_object_filename\n"
           "leak:LIBMTP_Set_Object_Filename\n"
           "leak:iconv_open\n"
           "leak:configure_usb_device\n";
}
