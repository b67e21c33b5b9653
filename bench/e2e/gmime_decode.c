/* gmime_decode: parses a message file with GMime and writes the decoded content of its first
 * attachment to a file, the same work the server does for a message with one attachment.
 *
 *   gmime_decode MESSAGE OUTPUT
 *
 * The message is read through a file stream, the way a program that parses stored mail does; the
 * attachment is the first leaf part that is not text/plain. Prints "seconds S" (open to the closed
 * output) and "bytes N" (decoded bytes written). Exit status: 0 on success, 1 when the message cannot
 * be parsed or has no attachment, 2 on bad arguments or a file that cannot be opened or written.
 */
#include <fcntl.h>
#include <gmime/gmime.h>
#include <stdio.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The first leaf part that is not plain text, or NULL. */
static GMimePart* find_attachment(GMimeMessage* message) {
    GMimePartIter* iter = g_mime_part_iter_new((GMimeObject*)message);
    GMimePart* found = NULL;
    if (g_mime_part_iter_is_valid(iter)) {
        do {
            GMimeObject* current = g_mime_part_iter_get_current(iter);
            if (GMIME_IS_PART(current) &&
                !g_mime_content_type_is_type(g_mime_object_get_content_type(current), "text", "plain"))
                found = (GMimePart*)current;
        } while (!found && g_mime_part_iter_next(iter));
    }
    g_mime_part_iter_free(iter);
    return found;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: gmime_decode MESSAGE OUTPUT\n");
        return 2;
    }
    g_mime_init();
    double start = now();
    GError* error = NULL;
    GMimeStream* input = g_mime_stream_fs_open(argv[1], O_RDONLY, 0, &error);
    if (!input) {
        fprintf(stderr, "gmime_decode: %s: %s\n", argv[1], error->message);
        return 2;
    }
    GMimeParser* parser = g_mime_parser_new_with_stream(input);
    GMimeMessage* message = g_mime_parser_construct_message(parser, NULL);
    GMimePart* attachment = message ? find_attachment(message) : NULL;
    if (!attachment || !g_mime_part_get_content(attachment)) {
        fprintf(stderr, "gmime_decode: %s: no message with an attachment\n", argv[1]);
        return 1;
    }
    GMimeStream* output = g_mime_stream_fs_open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644, &error);
    if (!output) {
        fprintf(stderr, "gmime_decode: %s: %s\n", argv[2], error->message);
        return 2;
    }
    gint64 written = g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(attachment), output);
    if (written < 0 || g_mime_stream_flush(output) != 0 || g_mime_stream_close(output) != 0) {
        fprintf(stderr, "gmime_decode: cannot write %s\n", argv[2]);
        return 2;
    }
    double end = now();
    printf("seconds %.6f\nbytes %lld\n", end - start, (long long)written);
    g_object_unref(output);
    g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(input);
    g_mime_shutdown();
    return 0;
}
