/* Renders glyphs of one face of a font file as Dear ImGui's FreeType builder
 * rasterises them for the program (light hinting, outlines only, 8-bit
 * coverage, the size asked as the height from descender to ascender), so
 * that a test can tell which face's glyph forms a window drew.
 *
 *   tovrik-e2e-glyphs FILE FAMILY EM TEXT
 *
 * FILE is a font file or collection, FAMILY the family name of the face in
 * it (e.g. "Noto Sans CJK TC"), EM the text size in pixels (14 for 10.5 pt at
 * 96 dpi), TEXT the characters (UTF-8). For each character it prints
 * "CODEPOINT WIDTH ROWS" and then ROWS lines of WIDTH two-digit hex coverage
 * values. Exit status 2 when no face of that family is in the file. */
#include <ft2build.h>
#include FT_FREETYPE_H

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int open_family(FT_Library library, const char* file, const char* family, FT_Face* out) {
    FT_Face probe = NULL;
    if (FT_New_Face(library, file, -1, &probe) != 0)
        return 0;
    const FT_Long faces = probe->num_faces;
    FT_Done_Face(probe);
    for (FT_Long i = 0; i < faces; ++i) {
        FT_Face face = NULL;
        if (FT_New_Face(library, file, i, &face) != 0)
            continue;
        if (face->family_name && strcmp(face->family_name, family) == 0) {
            *out = face;
            return 1;
        }
        FT_Done_Face(face);
    }
    return 0;
}

/* One UTF-8 character at *p, moved past it; 0 at the end or on a bad byte. */
static unsigned long next_char(const unsigned char** p) {
    const unsigned char* s = *p;
    if (!*s)
        return 0;
    int n = *s < 0x80 ? 0 : *s >= 0xf0 ? 3 : *s >= 0xe0 ? 2 : *s >= 0xc0 ? 1 : -1;
    if (n < 0)
        return 0;
    unsigned long c = n == 0 ? *s : *s & (0x3f >> n);
    for (int i = 1; i <= n; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (s[i] & 0x3f);
    }
    *p = s + n + 1;
    return c;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s FILE FAMILY EM TEXT\n", argv[0]);
        return 1;
    }
    FT_Library library = NULL;
    if (FT_Init_FreeType(&library) != 0)
        return 1;
    FT_Face face = NULL;
    if (!open_family(library, argv[1], argv[2], &face)) {
        fprintf(stderr, "no face of family %s in %s\n", argv[2], argv[1]);
        FT_Done_FreeType(library);
        return 2;
    }
    char* end = NULL;
    const double em = strtod(argv[3], &end);
    if (end == argv[3] || *end != '\0' || !(em > 0)) {
        fprintf(stderr, "not a size: %s\n", argv[3]);
        FT_Done_Face(face);
        FT_Done_FreeType(library);
        return 1;
    }
    const double line = (double)(face->ascender - face->descender) / face->units_per_EM;
    FT_Size_RequestRec request = {0};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = (FT_Long)lround(em * line) * 64;
    int status = FT_Request_Size(face, &request) == 0 ? 0 : 1;
    const unsigned char* p = (const unsigned char*)argv[4];
    for (unsigned long c; status == 0 && (c = next_char(&p)) != 0;) {
        const FT_UInt index = FT_Get_Char_Index(face, c);
        if (index == 0 ||
            FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_LIGHT) != 0 ||
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) {
            status = 1;
            break;
        }
        const FT_Bitmap* bitmap = &face->glyph->bitmap;
        printf("%lu %u %u\n", c, bitmap->width, bitmap->rows);
        for (unsigned int y = 0; y < bitmap->rows; ++y) {
            const unsigned char* row = bitmap->buffer + (long)y * bitmap->pitch;
            for (unsigned int x = 0; x < bitmap->width; ++x)
                printf("%02x", row[x]);
            putchar('\n');
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return status;
}
