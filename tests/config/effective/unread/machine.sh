: # nothing but the documents
