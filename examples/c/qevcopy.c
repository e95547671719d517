/* qevcopy IN OUT: reads IN, prints its header and how its differences are
 * stored, and writes its pixels to OUT as 16-bit values. IN is read through
 * stdio, as a program reads from a stream of its own; a pixel outside 0 to
 * 65535 is refused, by its place and value. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <qev/qev.h>

/* The read callback: the next bytes of a FILE*, or -1 when it fails. */
static ptrdiff_t read_stream(void* context, void* buffer, size_t size) {
    FILE* stream = context;
    const size_t got = fread(buffer, 1, size, stream);
    return got < size && ferror(stream) ? -1 : (ptrdiff_t)got;
}

/* Prints what went wrong and frees the error. */
static int fail(const char* name, qev_error* error) {
    fprintf(stderr, "qevcopy: %s: %s\n", name, qev_error_message(error));
    if (qev_error_status(error) == QEV_ERROR_TRUNCATED_FILE) {
        fprintf(stderr, "qevcopy: %llu bytes are missing\n",
                (unsigned long long)(qev_error_part_end(error) - qev_error_file_end(error)));
    }
    qev_error_free(error);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (in == NULL) {
        perror(argv[1]);
        return 1;
    }

    qev_read_options options;
    qev_read_options_init(&options);
    options.threads = 4; /* a stream is decoded on the calling thread all the same */

    qev_reader* reader = NULL;
    qev_encoder* encoder = NULL;
    qev_error* error = NULL;
    qev_header header;
    qev_difference_widths widths;
    size_t count = 0;
    size_t size = 0;
    uint16_t* pixels = NULL;
    int status = 1;
    if (qev_reader_open_callback(&reader, read_stream, in, &options, &error) != QEV_OK ||
        qev_reader_header(reader, &header, &error) != QEV_OK ||
        /* checks the whole file first, so a damaged header cannot make this
           allocate more than the file could hold */
        qev_reader_pixel_count(reader, &count, &error) != QEV_OK ||
        qev_reader_difference_widths(reader, &widths, &error) != QEV_OK) {
        status = fail(argv[1], error);
        goto done;
    }
    pixels = malloc(count * sizeof *pixels);
    if (pixels == NULL) {
        fprintf(stderr, "qevcopy: %s: not enough memory for its pixels\n", argv[1]);
        goto done;
    }
    if (qev_reader_decode(reader, pixels, count, QEV_PIXEL_UINT16, &error) != QEV_OK) {
        status = fail(argv[1], error);
        goto done;
    }
    printf("file            %s\n", argv[1]);
    printf("size            %d x %d\n", header.width, header.height);
    printf("stored in       1 byte: %llu, 2 bytes: %llu, 4 bytes: %llu\n",
           (unsigned long long)widths.one_byte, (unsigned long long)widths.two_bytes,
           (unsigned long long)widths.four_bytes);

    /* The encoder reads the pixels where they are, as uint16. */
    if (qev_encoder_new(&encoder, &header, pixels, count, QEV_PIXEL_UINT16, NULL, &error) !=
            QEV_OK ||
        qev_encoder_encoded_size(encoder, &size, &error) != QEV_OK ||
        qev_encoder_to_path(encoder, argv[2], &error) != QEV_OK) {
        status = fail(argv[2], error);
        goto done;
    }
    printf("written         %s, %zu bytes\n", argv[2], size);
    status = 0;

done:
    qev_encoder_free(encoder);
    free(pixels);
    qev_reader_free(reader);
    fclose(in);
    return status;
}
