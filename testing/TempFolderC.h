/* The shared temporary folder for test hosts written in C: the same folder
 * type as TTempFolder (private, under $TMPDIR, removed with everything in it
 * when freed). One owner per folder; safe to create from any thread. */
#ifndef CVX_TESTING_TEMPFOLDERC_H
#define CVX_TESTING_TEMPFOLDERC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TCvxTestFolder TCvxTestFolder;

/* A new folder whose name starts with Prefix; NULL when it cannot be made. */
TCvxTestFolder* CvxTestFolderCreate(const char* Prefix);
/* The same in memory (TTempMedium::Memory), for a test whose subject is not
 * what reaches the disk. */
TCvxTestFolder* CvxTestFolderCreateInMemory(const char* Prefix);
/* The folder's path, valid until the folder is freed. */
const char* CvxTestFolderPath(const TCvxTestFolder* Folder);
/* Removes the folder with everything in it and frees it; NULL is ignored. */
void CvxTestFolderFree(TCvxTestFolder* Folder);

#ifdef __cplusplus
}
#endif

#endif
